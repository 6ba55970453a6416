// zarn_data_access.qual: qualitative MS and DAD analyses, their spectra and
// the chromatograms derived from them, and the condition classes that select
// spectra: the maker-specific and triple-quadrupole scan conditions,
// AcquisitionCondition and ChromatogramFilterOption.
//
// An analysis reads its function's spectrum index block when it is made and
// keeps the spectra's records natively, making a spectrum's SpectrumIndex,
// description and condition objects when something first asks for them;
// the chromatograms walk the records in C++, decode each spectrum they need
// once into native points and make Python objects only for the points they
// return.
//
// This file registers the classes; the conditions, spectra and analyses
// have a file each beside it.
#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "analysis_objects.hpp"
#include "description_objects.hpp"
#include "index_objects.hpp"
#include "qual/analyses.hpp"
#include "qual/conditions.hpp"
#include "qual/helpers.hpp"
#include "qual/spectra.hpp"
#include "signatures.hpp"
#include "support.hpp"
#include "values.hpp"

namespace zarn::py {

namespace {

// Defines an analysis class's properties under a prefix. The prefix `_QualAnalysis__` or
// `_DADAnalysis__` matches Python's name mangling, so `self.__function_index` written inside that
// class body finds these read-only attributes. `index` is defined twice, once under the mangled
// name and once publicly, and both read the same field. `get_spectra_count` returns the native
// count directly.
template <typename T>
void analysis_fields(nb::class_<T> &cls, const char *prefix) {
    // Each attribute name is built as a temporary string by appending to this prefix, and only its
    // `c_str()` is passed on.
    const std::string p = prefix;
    // These getters go through `or_none` rather than returning the field itself, so an unset field
    // is not handed to Python as it stands.
    cls.def_prop_ro((p + "function_index").c_str(), [](T &a) { return or_none(a.function_index); })
        .def_prop_ro((p + "index").c_str(), [](T &a) { return or_none(a.index); })
        .def_prop_ro((p + "reader").c_str(), [](T &a) { return or_none(a.reader); })
        // The records are held natively: a new list of the same records.
        .def_prop_ro((p + "spectrum_index_list").c_str(), [](T &a) { return spectrum_index_list(a); })
        .def_prop_ro(
            "index", [](T &a) { return or_none(a.index); }, nb::sig("def index(self) -> int"),
            "The analysis's position among its measurement's analyses of its kind.")
        .def_prop_ro(
            "supplemental_properties", [](T &a) { return qual_field(a, "supplemental_properties"); },
            nb::sig("def supplemental_properties(self) -> dict[str, str]"),
            "The function's own dictionary of supplemental properties, text to text.")
        .def("get_spectra_count", [](T &a) { return a.count(); }, "The number of spectra of the analysis.");
}

// The spectrum counterpart of `analysis_fields`. The mangled attributes expose the fields a
// spectrum was created with. `retention_time` and `supplemental_properties` are looked up by name
// through `description_field` on the spectrum's `spectrum_index` rather than stored on the
// spectrum.
template <typename T>
void spectrum_fields(nb::class_<T> &cls, const char *prefix) {
    const std::string p = prefix;
    cls.def_prop_ro((p + "spectrum_index").c_str(), [](T &s) { return or_none(s.spectrum_index); })
        .def_prop_ro((p + "index").c_str(), [](T &s) { return or_none(s.index); })
        .def_prop_ro((p + "spectrum_points").c_str(), [](T &s) { return or_none(s.spectrum_points); })
        .def_prop_ro(
            "index", [](T &s) { return or_none(s.index); }, nb::sig("def index(self) -> int"),
            "The spectrum's position in its analysis's list of spectra.")
        .def_prop_ro(
            "retention_time", [](T &s) { return description_field(s.spectrum_index, "retention_time"); },
            nb::sig("def retention_time(self) -> float | None"), "The retention time as a float, or None.")
        .def_prop_ro(
            "supplemental_properties",
            [](T &s) { return description_field(s.spectrum_index, "supplemental_properties"); },
            nb::sig("def supplemental_properties(self) -> dict[str, str]"),
            "The description's own dictionary of supplemental properties, text to text.");
}

}  // namespace

}  // namespace zarn::py

namespace nb = nanobind;
using namespace nb::literals;
using namespace zarn::py;

// Module body. It loads the internal modules first, takes two enumerations from the description
// module, loads the condition values, and only then sets attributes and registers classes. The
// final call runs after every class is in place.
ZARN_MODULE(qual, m) {
    // Runs before anything else in the module body, ahead of the imports and all class
    // registrations.
    require_value_types();
    // Imported only for their effect of being loaded; the returned modules are discarded, and the
    // description module is imported again just below to read attributes from it.
    for (const char *name : {"zarn_data_access._internal._enum", "zarn_data_access._internal._reader",
                             "zarn_data_access._internal._description", "zarn_data_access._internal._index"})
        nb::module_::import_(name);
    nb::module_ description = nb::module_::import_("zarn_data_access._internal._description");
    // Both enumerations are fetched here, before `load_condition_values` runs. They are assigned
    // to this module only afterwards.
    nb::object taken[] = {nb::getattr(description, "VendorSpecificAdditionalConditionTypes"),
                          nb::getattr(description, "TripleQScanTypes")};
    // Must run before the module holds any name, as its declaration requires. That is why the two
    // `m.attr` assignments below wait until after it.
    load_condition_values();

    // Re-exports the description module's enumeration objects themselves, so the name is available
    // from this module as well.
    m.attr("VendorSpecificAdditionalConditionTypes") = taken[0];
    m.attr("TripleQScanTypes") = taken[1];

    // The condition classes are registered before `Spectrum`, ahead of the properties below that
    // name `AcquisitionCondition` in their signatures.
    register_conditions(m);

    // ---- Spectrum
    auto spectrum = record_class<SpectrumObject>(
        m, "Spectrum", "One mass spectrum of a qualitative MS analysis: its description values and its points.");
    // Both arguments carry `.none()`, so nanobind passes `None` through to `new_spectrum` instead
    // of rejecting it at the binding.
    spectrum.def_static("_Spectrum__create_instance", &new_spectrum, "spectrum_index"_a.none(), "index"_a.none());
    // `__str__` and `__repr__` share one function, so both give the same points text.
    spectrum.def("__str__", points_text<SpectrumObject, spectrum_points>)
        .def("__repr__", points_text<SpectrumObject, spectrum_points>);
    spectrum_fields(spectrum, "_Spectrum__");
    // One row per description-backed property: its name, its return type for the signature, and
    // its docstring. The names are string literals with static storage, so a pointer to one stays
    // valid inside each getter after the loop ends.
    static constexpr struct {
        const char *name, *type, *doc;
    } spectrum_properties[] = {
        {"acquisition_condition", "zarn_data_access.qual.AcquisitionCondition",
         "The AcquisitionCondition bound to the spectrum."},
        {"precursor_index", "int | None", "The precursor index as an integer, or None."},
        {"product_indices", "list[int] | None", "The product indices as a list of integers, or None."},
        {"spectrum_type", "zarn_data_access.common.SpectrumTypes", "The spectrum type as a SpectrumTypes member."}};
    // Each property's getter captures only the `field` pointer and looks the value up on the
    // spectrum's description at every access. For example, `precursor_index` becomes
    // `description_field(s.spectrum_index, "precursor_index")`.
    for (const auto &property : spectrum_properties) {
        const char *field = property.name;
        // Built from the name and type, for example `acquisition_condition` with
        // `zarn_data_access.qual.AcquisitionCondition`. Its `sig()` is passed while the
        // `def_prop_ro` call below runs.
        const GetterSignature signature(field, property.type);
        spectrum.def_prop_ro(
            field, [field](SpectrumObject &s) { return description_field(s.spectrum_index, field); }, signature.sig(),
            property.doc);
    }
    // The two point getters differ in caching: `get_spectrum_points` keeps the decoded list, while
    // `get_profile_spectrum_points` decodes again on each call.
    spectrum
        .def("get_spectrum_points", &spectrum_points,
             nb::sig("def get_spectrum_points(self) -> list[zarn_data_access.common.SpectrumPoint]"),
             "The spectrum's points (m/z and intensity) as a list of SpectrumPoint, decoded once and kept.")
        .def("get_profile_spectrum_points", &profile_spectrum_points,
             nb::sig("def get_profile_spectrum_points(self) -> list[zarn_data_access.common.SpectrumPoint]"),
             "The points of the spectrum's profile data as a new list of SpectrumPoint, decoded on every call.");

    // ---- DADSpectrum
    auto dad_spectrum = record_class<DADSpectrumObject>(
        m, "DADSpectrum", "One diode-array spectrum of a DAD analysis: its description values and its points.");
    // Same shape as the `Spectrum` factory plus `wavelength_arr`. All three arguments admit
    // `None`.
    dad_spectrum.def_static("_DADSpectrum__create_instance", &new_dad_spectrum, "spectrum_index"_a.none(),
                            "index"_a.none(), "wavelength_arr"_a.none());
    dad_spectrum.def("__str__", points_text<DADSpectrumObject, dad_spectrum_points>)
        .def("__repr__", points_text<DADSpectrumObject, dad_spectrum_points>);
    // Gives `DADSpectrum` the same mangled fields and description-backed properties as `Spectrum`,
    // under its own prefix.
    spectrum_fields(dad_spectrum, "_DADSpectrum__");
    // `wavelength_arr` is the one field `DADSpectrum` adds over `spectrum_fields`.
    dad_spectrum
        .def_prop_ro("_DADSpectrum__wavelength_arr", [](DADSpectrumObject &s) { return or_none(s.wavelength_arr); })
        .def("get_spectrum_points", &dad_spectrum_points,
             nb::sig("def get_spectrum_points(self) -> list[zarn_data_access.common.SpectrumPoint]"),
             "The spectrum's points (wavelength and intensity) as a list of SpectrumPoint, decoded once and kept.");

    // ---- QualAnalysis
    auto qual = record_class<QualAnalysisObject>(
        m, "QualAnalysis", "One qualitative MS analysis of a measurement: its spectra, conditions and chromatograms.");
    // The factory is `create_analysis` instantiated with `read_qual`. The same `read_qual` is also
    // bound below as the mangled `__read` method.
    qual.def_static("_QualAnalysis__create_instance", &create_analysis<QualAnalysisObject, read_qual>,
                    "function_index"_a.none(), "index"_a.none());
    // Combines the counted spectra text with the number of distinct conditions, for example
    // "<counted text>, 3 spectrum conditions".
    qual.def(
            "__str__",
            [](QualAnalysisObject &a) {
                // `%U` requires the `counted_text` result to be a `str` object, and `%zd` takes
                // the count from `unique_count`.
                nb::object text = nb::steal(
                    PyUnicode_FromFormat("%U, %zd spectrum conditions",
                                         counted_text(or_none(a.index), a.count(), "spectra").ptr(), unique_count(a)));
                // `PyUnicode_FromFormat` returns null with a Python error set on failure. That
                // error is raised as `nb::python_error` rather than returning an invalid object.
                if (!text.is_valid()) throw nb::python_error();
                return text;
            },
            nb::sig("def __str__(self) -> str"))
        .def("__repr__", [](nb::handle self) { return nb::str(self); })
        .def("_QualAnalysis__read", &read_qual);
    // Adds the `_QualAnalysis__` mangled fields along with the shared public `index`,
    // `supplemental_properties` and `get_spectra_count`.
    analysis_fields(qual, "_QualAnalysis__");
    // The public property and its mangled twin share one getter, `unique_conditions`.
    qual.def_prop_ro(
            "unique_acquisition_conditions", [](QualAnalysisObject &a) { return unique_conditions(a); },
            nb::sig("def unique_acquisition_conditions(self) -> list[zarn_data_access.qual.AcquisitionCondition]"),
            "The analysis's own list of its distinct AcquisitionCondition objects.")
        .def_prop_ro("_QualAnalysis__unique_acquisition_conditions",
                     [](QualAnalysisObject &a) { return unique_conditions(a); })
        .def("get_spectrum", &get_spectrum, "index"_a.none(),
             nb::sig("def get_spectrum(self, index: int) -> zarn_data_access.qual.Spectrum"),
             "A new Spectrum for the spectrum at the given position.")
        .def(
            "get_tic",
            [](QualAnalysisObject &a, nb::handle condition, nb::handle range) {
                // TIC and BPC differ only in the last flag passed to `stored_totals`: false here,
                // true in `get_bpc`. The retention-time range defaults to `None`.
                return stored_totals(a, condition, range, false);
            },
            "acquisition_condition"_a.none(), "retention_time_range"_a.none() = nb::none(),
            nb::sig("def get_tic(self, acquisition_condition: zarn_data_access.qual.AcquisitionCondition | None, "
                    "retention_time_range: _TimeRange | None = None) -> "
                    "list[zarn_data_access.common.SpectrumBasedChromatogramPoint]"),
            "The total-ion chromatogram of the spectra of one acquisition condition, from their stored totals, as "
            "SpectrumBasedChromatogramPoint objects.")
        .def(
            "get_bpc",
            [](QualAnalysisObject &a, nb::handle condition, nb::handle range) {
                // True selects the stored base peaks instead of the totals. The other arguments
                // are passed exactly as in `get_tic`.
                return stored_totals(a, condition, range, true);
            },
            "acquisition_condition"_a.none(), "retention_time_range"_a.none() = nb::none(),
            nb::sig("def get_bpc(self, acquisition_condition: zarn_data_access.qual.AcquisitionCondition | None, "
                    "retention_time_range: _TimeRange | None = None) -> "
                    "list[zarn_data_access.common.SpectrumBasedChromatogramPoint]"),
            "The base-peak chromatogram of the spectra of one acquisition condition, from their stored base peaks, as "
            "SpectrumBasedChromatogramPoint objects.")
        .def("get_xic", &xic, "chromatogram_filter_option"_a.none(),
             nb::sig("def get_xic(self, chromatogram_filter_option: _FilterOption) -> "
                     "list[zarn_data_access.common.SpectrumBasedChromatogramPoint]"),
             "The extracted-ion chromatogram of one ChromatogramFilterOption, as SpectrumBasedChromatogramPoint "
             "objects.")
        .def("get_multiple_xic", &multiple_xic, "chromatogram_filter_options"_a.none(),
             nb::sig("def get_multiple_xic(self, chromatogram_filter_options: "
                     "collections.abc.Sequence[_FilterOption]) -> "
                     "list[list[zarn_data_access.common.SpectrumBasedChromatogramPoint]]"),
             "The extracted-ion chromatograms of a list of ChromatogramFilterOption objects, reading each spectrum "
             "once: one list of SpectrumBasedChromatogramPoint per option.")
        .def("find_nearest_spectrum", &find_nearest_spectrum, "acquisition_condition"_a.none(),
             "retention_time"_a.none(),
             nb::sig(
                 "def find_nearest_spectrum(self, acquisition_condition: zarn_data_access.qual.AcquisitionCondition, "
                 "retention_time: float) -> zarn_data_access.qual.Spectrum"),
             "A new Spectrum of the given acquisition condition whose retention time is nearest to the given one.");

    // ---- DADAnalysis
    auto dad = record_class<DADAnalysisObject>(
        m, "DADAnalysis", "One diode-array (DAD) analysis of a measurement: its spectra and chromatograms.");
    // The DAD factory mirrors the qual factory with `read_dad`. It takes no conditions because DAD
    // analyses have none.
    dad.def_static("_DADAnalysis__create_instance", &create_analysis<DADAnalysisObject, read_dad>,
                   "function_index"_a.none(), "index"_a.none());
    // Unlike `QualAnalysis`, the text shows only the counted spectra, with no count of spectrum
    // conditions.
    dad.def("__str__", [](DADAnalysisObject &a) { return counted_text(or_none(a.index), a.count(), "spectra"); })
        .def("__repr__", [](nb::handle self) { return nb::str(self); })
        .def("_DADAnalysis__read", &read_dad);
    // The same analysis fields as `QualAnalysis`, under the `_DADAnalysis__` prefix.
    analysis_fields(dad, "_DADAnalysis__");
    // `get_spectrum`, the two chromatograms and `find_nearest_spectrum` take no acquisition
    // condition, unlike their `QualAnalysis` counterparts.
    dad.def("get_spectrum", &get_dad_spectrum, "index"_a.none(),
            nb::sig("def get_spectrum(self, index: int) -> zarn_data_access.qual.DADSpectrum"),
            "A new DADSpectrum for the spectrum at the given position.")
        .def("get_chromatogram", &dad_chromatogram, "extract_wavelength_range"_a.none(),
             nb::sig("def get_chromatogram(self, extract_wavelength_range: _Range) -> "
                     "list[zarn_data_access.common.SpectrumBasedChromatogramPoint]"),
             "The DAD chromatogram of a wavelength range: per spectrum with a retention time, the mean intensity over "
             "the range and the wavelength of its highest intensity, as SpectrumBasedChromatogramPoint objects.")
        .def("get_max_plot", &max_plot, "extract_wavelength_range"_a.none(), "wavelength_tolerance"_a.none(),
             nb::sig("def get_max_plot(self, extract_wavelength_range: _Range, wavelength_tolerance: float) -> "
                     "list[zarn_data_access.common.SpectrumBasedChromatogramPoint]"),
             "The DAD max plot of a wavelength range: per spectrum with a retention time, the mean intensity within "
             "the tolerance of the range's highest point and that point's wavelength, as "
             "SpectrumBasedChromatogramPoint objects.")
        .def("find_nearest_spectrum", &find_nearest_dad_spectrum, "retention_time"_a.none(),
             nb::sig("def find_nearest_spectrum(self, retention_time: float) -> zarn_data_access.qual.DADSpectrum"),
             "A new DADSpectrum whose retention time is nearest to the given one.");
    // The last step of the module body, after every class and both re-exported enumerations are in
    // place.
    zarn::py::guard_package_calls();
}
