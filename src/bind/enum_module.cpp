// zarn_data_access._internal._enum: the format enumerations.
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "format/enums.hpp"
#include "support.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Member = std::pair<const char *, int64_t>;

// An enum.Enum of `members`, named `name` in the module named `module`, as
// nanobind makes its enumerations (str and repr "Type.MEMBER", no docs, each
// member's __name__ its name) but made with nothing registered: nanobind runs
// the enum module's Python code where an exception (a Ctrl-C during the
// import) ends the process, and here it fails the import instead.
nb::object make_enumeration(nb::handle module, const char *name, std::initializer_list<Member> members) {
    // Looked up on each call from the enum module, so each class comes from Enum's functional API:
    // Enum(name, pairs, module=..., qualname=...).
    nb::object base = nb::module_::import_("enum").attr("Enum");
    nb::list items;
    // One (name, value) tuple per member in the order given, which becomes the enumeration's
    // iteration order; a name given twice makes the Enum call below raise, as does any failure
    // here, before anything reaches the module.
    for (const auto &[member, value] : members) items.append(nb::make_tuple(member, value));
    // module is the extension module's __name__ string and qualname the bare name, so pickling
    // finds each class as an attribute of the module under that name, which the module body's
    // assignments supply.
    nb::object type = base(name, items, "module"_a = module, "qualname"_a = name);
    type.attr("__doc__") = nb::none();
    // Enum's own __str__ renders a member as "Type.MEMBER", for example "DetectorTypes.MS"; the
    // next line gives repr the same function in place of Enum's default "<DetectorTypes.MS:
    // value>" form.
    type.attr("__str__") = base.attr("__str__");
    type.attr("__repr__") = type.attr("__str__");
    // Members are looked up by name on the new class, so each is the member object the functional
    // API made; its docstring is cleared and its __name__ set to the string given in `members`.
    for (const auto &[member, value] : members) {
        nb::object object = type.attr(member);
        object.attr("__doc__") = nb::none();
        object.attr("__name__") = member;
    }
    // The class is returned unbound: only the module body attaches it, once all four are made.
    return type;
}

}  // namespace

ZARN_MODULE(_enum, m) {
    // Every enumeration is made before the module holds any: a failure (a
    // Ctrl-C) leaves the module empty, to be made by the next import.
    nb::object name = m.attr("__name__");
    using zarn::Symbol;
    // Each value is the C++ enumerator cast to int64_t, so the Python members carry the same
    // numbers as zarn::Symbol, and each Python name is spelled as its C++ enumerator.
    nb::object symbols = make_enumeration(
        name, "ZarnSymbols",
        {{"NONE", int64_t(Symbol::NONE)},
         {"START_OF_ZARN", int64_t(Symbol::START_OF_ZARN)},
         {"LIMIT_OF_ZARN", int64_t(Symbol::LIMIT_OF_ZARN)},
         {"BEGIN_OF_ZARN_DESCRIPTION", int64_t(Symbol::BEGIN_OF_ZARN_DESCRIPTION)},
         {"END_OF_ZARN_DESCRIPTION", int64_t(Symbol::END_OF_ZARN_DESCRIPTION)},
         {"BEGIN_OF_CONVERSION_OPTION", int64_t(Symbol::BEGIN_OF_CONVERSION_OPTION)},
         {"END_OF_CONVERSION_OPTION", int64_t(Symbol::END_OF_CONVERSION_OPTION)},
         {"GLOBAL_JUMP_TABLE", int64_t(Symbol::GLOBAL_JUMP_TABLE)},
         {"BEGIN_OF_SPECTRUM", int64_t(Symbol::BEGIN_OF_SPECTRUM)},
         {"END_OF_SPECTRUM", int64_t(Symbol::END_OF_SPECTRUM)},
         {"BEGIN_OF_CHROMATOGRAM", int64_t(Symbol::BEGIN_OF_CHROMATOGRAM)},
         {"END_OF_CHROMATOGRAM", int64_t(Symbol::END_OF_CHROMATOGRAM)},
         {"BEGIN_OF_MEASUREMENT_INDEX_BLOCK", int64_t(Symbol::BEGIN_OF_MEASUREMENT_INDEX_BLOCK)},
         {"END_OF_MEASUREMENT_INDEX_BLOCK", int64_t(Symbol::END_OF_MEASUREMENT_INDEX_BLOCK)},
         {"BEGIN_OF_MEASUREMENT_DESCRIPTION", int64_t(Symbol::BEGIN_OF_MEASUREMENT_DESCRIPTION)},
         {"END_OF_MEASUREMENT_DESCRIPTION", int64_t(Symbol::END_OF_MEASUREMENT_DESCRIPTION)},
         {"BEGIN_OF_FUNCTION_INDEX_BLOCK", int64_t(Symbol::BEGIN_OF_FUNCTION_INDEX_BLOCK)},
         {"END_OF_FUNCTION_INDEX_BLOCK", int64_t(Symbol::END_OF_FUNCTION_INDEX_BLOCK)},
         {"BEGIN_OF_FUNCTION_DESCRIPTION", int64_t(Symbol::BEGIN_OF_FUNCTION_DESCRIPTION)},
         {"END_OF_FUNCTION_DESCRIPTION", int64_t(Symbol::END_OF_FUNCTION_DESCRIPTION)},
         {"BEGIN_OF_SPECTRUM_DESCRIPTION", int64_t(Symbol::BEGIN_OF_SPECTRUM_DESCRIPTION)},
         {"END_OF_SPECTRUM_DESCRIPTION", int64_t(Symbol::END_OF_SPECTRUM_DESCRIPTION)},
         {"BEGIN_OF_SPECTRUM_INDEX_BLOCK", int64_t(Symbol::BEGIN_OF_SPECTRUM_INDEX_BLOCK)},
         {"END_OF_SPECTRUM_INDEX_BLOCK", int64_t(Symbol::END_OF_SPECTRUM_INDEX_BLOCK)},
         {"BEGIN_OF_ACQUISITION_CONDITION", int64_t(Symbol::BEGIN_OF_ACQUISITION_CONDITION)},
         {"END_OF_ACQUISITION_CONDITION", int64_t(Symbol::END_OF_ACQUISITION_CONDITION)},
         {"BEGIN_OF_ADDITIONAL_CONDITION", int64_t(Symbol::BEGIN_OF_ADDITIONAL_CONDITION)},
         {"END_OF_ADDITIONAL_CONDITION", int64_t(Symbol::END_OF_ADDITIONAL_CONDITION)},
         {"SPECTRUM_NO_COMPRESSION", int64_t(Symbol::SPECTRUM_NO_COMPRESSION)},
         {"SPECTRUM_ZSTD_COMPRESSION", int64_t(Symbol::SPECTRUM_ZSTD_COMPRESSION)},
         {"SPECTRUM_MZ_AND_ZSTD_COMPRESSION", int64_t(Symbol::SPECTRUM_MZ_AND_ZSTD_COMPRESSION)},
         {"SPECTRUM_BY_SCIEX_FORMAT", int64_t(Symbol::SPECTRUM_BY_SCIEX_FORMAT)},
         {"CHROMATOGRAM_NO_COMPRESSION", int64_t(Symbol::CHROMATOGRAM_NO_COMPRESSION)},
         {"CHROMATOGRAM_ZSTD_COMPRESSION", int64_t(Symbol::CHROMATOGRAM_ZSTD_COMPRESSION)},
         {"CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION", int64_t(Symbol::CHROMATOGRAM_ZSTD_EFFICIENT_COMPRESSION)},
         {"SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE", int64_t(Symbol::SPECTRUM_ZSTD_COMPRESSION_WITH_DOUBLE)},
         {"DAD_INTENSITIES_INSTEAD_OF_SPECTRUM", int64_t(Symbol::DAD_INTENSITIES_INSTEAD_OF_SPECTRUM)},
         {"SPECTRUM_ZSTD_EFFICIENT_COMPRESSION", int64_t(Symbol::SPECTRUM_ZSTD_EFFICIENT_COMPRESSION)},
         {"SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION", int64_t(Symbol::SPECTRUM_MZ_AND_ZSTD_EFFICIENT_COMPRESSION)},
         {"SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION",
          int64_t(Symbol::SPECTRUM_BY_SCIEX_FORMAT_EFFICIENT_COMPRESSION)},
         {"DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION", int64_t(Symbol::DAD_INTENSITIES_ZSTD_EFFICIENT_COMPRESSION)},
         {"SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION",
          int64_t(Symbol::SPECTRUM_BY_AGILENT_FORMAT_EFFICIENT_COMPRESSION)}});
    using zarn::DetectorType;
    // The same pattern for zarn::DetectorType; a throw here leaves ZarnSymbols made but
    // unattached, so the module still gets no attribute.
    nb::object detector_types = make_enumeration(name, "DetectorTypes",
                                                 {{"NA", int64_t(DetectorType::NA)},
                                                  {"MS", int64_t(DetectorType::MS)},
                                                  {"DAD", int64_t(DetectorType::DAD)},
                                                  {"ANALOG", int64_t(DetectorType::ANALOG)}});
    using zarn::VendorConditionType;
    // The Python name differs from the C++ type's name; it is the one the module attribute below
    // uses, so the class's qualname and its attribute agree.
    nb::object vendor_condition_types = make_enumeration(
        name, "VendorSpecificAdditionalConditionTypes",
        {{"AGILENT_MASS_HUNTER", int64_t(VendorConditionType::AGILENT_MASS_HUNTER)},
         {"SCIEX_ANALYST", int64_t(VendorConditionType::SCIEX_ANALYST)},
         {"SHIMADZU_IO_MODULE", int64_t(VendorConditionType::SHIMADZU_IO_MODULE)},
         {"THERMO_FISHER_RAW_FILE_READER", int64_t(VendorConditionType::THERMO_FISHER_RAW_FILE_READER)},
         {"WATERS_MASS_LYNX", int64_t(VendorConditionType::WATERS_MASS_LYNX)}});
    using zarn::TripleQScanType;
    // Last of the four; only after it returns does the module change.
    nb::object triple_q_scan_types = make_enumeration(name, "TripleQScanTypes",
                                                      {{"PRECURSOR", int64_t(TripleQScanType::PRECURSOR)},
                                                       {"PRODUCT", int64_t(TripleQScanType::PRODUCT)},
                                                       {"NEUTRAL_LOSS", int64_t(TripleQScanType::NEUTRAL_LOSS)},
                                                       {"NEUTRAL_GAIN", int64_t(TripleQScanType::NEUTRAL_GAIN)}});
    // Each attribute name equals the `name` passed to make_enumeration for that class, so a lookup
    // by qualname lands on the class itself.
    m.attr("ZarnSymbols") = symbols;
    m.attr("DetectorTypes") = detector_types;
    m.attr("VendorSpecificAdditionalConditionTypes") = vendor_condition_types;
    m.attr("TripleQScanTypes") = triple_q_scan_types;
    // Runs once all four attributes exist, so enter_enumerations sees the complete module.
    zarn::py::enter_enumerations(m, zarn::py::kEnumModule);
    // The last step, as in the _index module's body.
    zarn::py::guard_package_calls();
}
