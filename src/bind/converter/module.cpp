// zarn_data_access.converter: the conversion front end. The option classes
// that describe a conversion, and WbnConverter, which runs the converter
// program with them on a worker thread, passes its progress to a callback and
// hands its result back through a future. The runs and the interpreter's exit
// are in runs.cpp, the run state they share in converter.hpp.
//
// The module takes the interpreter's process, file and thread facilities as
// module attributes when it loads and looks them up at each use, as a Python
// module's globals are.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conversion/conversion.hpp"
#include "converter/converter.hpp"
#include "objects.hpp"
#include "signatures.hpp"
#include "support.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace conv = zarn::conversion;

namespace {

using namespace zarn::py::converting;
using zarn::py::checked;
using zarn::py::compare;
using zarn::py::GetterSignature;
using zarn::py::guarded_function;
using zarn::py::SetterSignature;
using zarn::py::truth;

nb::object bit_and(nb::handle a, nb::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }

// ------------------------------------------------------------ option classes

struct OptionField {
    const char *property;
    nb::object default_value;
    const char *doc;   // the property's docstring
    const char *type;  // the property's Python type
};

// A plain class whose properties read the object's own value, or else the
// class attribute that holds the default, under the field's class-qualified
// name, and write the object's own value; `doc` is its docstring.
void define_option_class(nb::module_ &m, const char *name, const char *doc, std::vector<OptionField> fields) {
    nb::dict namespace_;
    namespace_["__module__"] = nb::getattr(m, "__name__");
    namespace_["__qualname__"] = name;
    namespace_["__doc__"] = doc;
    for (OptionField &field : fields) {
        const std::string stored = std::string("_") + name + "__" + field.property;
        namespace_[stored.c_str()] = std::move(field.default_value);
        const GetterSignature getter_signature(field.property, field.type);
        const SetterSignature setter_signature(field.property, field.type);
        nb::object getter = guarded_function([stored](nb::handle self) { return nb::getattr(self, stored.c_str()); },
                                             nb::name(field.property), "self"_a, getter_signature.sig(), field.doc);
        nb::object setter = guarded_function(
            [stored](nb::handle self, nb::handle value) { nb::setattr(self, stored.c_str(), value); },
            nb::name(field.property), "self"_a, nb::arg(field.property).none(), setter_signature.sig());
        namespace_[field.property] =
            nb::handle(reinterpret_cast<PyObject *>(&PyProperty_Type))(getter, setter, nb::none(), field.doc);
    }
    nb::handle type_type(reinterpret_cast<PyObject *>(&PyType_Type));
    m.attr(name) =
        type_type(name, nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), namespace_);
}

// ------------------------------------------------------------ the converter

// The collector's slots of the converter class: its C++ state's objects and
// its instance dictionary (nanobind's own slots visit only that), which a
// subclass keeps where the class has it.
PyObject **instance_dict(PyObject *self) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Py_TYPE(self)->tp_dictoffset);
}
int converter_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(*instance_dict(self));
    return zarn::py::record_traverse<Converter>(self, visit, arg);
}
int converter_clear(PyObject *self) {
    zarn::py::enter_package();  // as record_clear does, before the dictionary goes
    Py_CLEAR(*instance_dict(self));
    return zarn::py::record_clear<Converter>(self);
}
PyType_Slot converter_slots[] = {
    {Py_tp_traverse, (void *)converter_traverse}, {Py_tp_clear, (void *)converter_clear}, {0, nullptr}};

// -------------------------------------------------------------- command line

nb::object tree(nb::handle self) { return nb::getattr(self, "_WbnConverter__convert_options"); }

bool equals_none(nb::handle o) { return compare(o, nb::none(), Py_EQ); }

// The flags of one kind restriction: none when the value is the `ALL` member,
// else one per member whose bit is set. Every read starts at the tree.
template <typename Read>
void restriction(const char *enumeration, Read read, std::initializer_list<std::pair<const char *, bool *>> members) {
    if (!compare(read(), global(enumeration).attr("ALL"), Py_NE)) return;
    for (const auto &[member, flag] : members) *flag = truth(bit_and(read(), global(enumeration).attr(member)));
}

// Returns whether `overwrite` was true, tested once.
bool add_option_string(nb::handle self, nb::handle arrays, nb::handle overwrite) {
    conv::OptionValues v;
    if (equals_none(tree(self))) throw zarn::Misuse("convert_options is null.");
    v.overwrite = truth(overwrite);
    if (equals_none(tree(self).attr("qual_options"))) throw zarn::Misuse("qual_options is null.");
    if (equals_none(tree(self).attr("quan_options"))) throw zarn::Misuse("quan_options is null.");
    v.keep_only_ms1_spectra = truth(tree(self).attr("qual_options").attr("keep_only_ms1_spectra"));
    v.keep_profile_spectra = truth(tree(self).attr("qual_options").attr("keep_profile_spectra"));
    restriction("QuanAnalysisTypes",
                [&]() -> nb::object { return tree(self).attr("quan_options").attr("desired_quan_analysis_type"); },
                {{"SRM", &v.srm}, {"SIM", &v.sim}});
    // The readers return owned objects: an attribute accessor would outlive
    // the object it was taken from.
    restriction("AnalysisTypes", [&]() -> nb::object { return tree(self).attr("desired_analysis_type"); },
                {{"QUAL", &v.qual}, {"QUAN", &v.quan}, {"DAD", &v.dad}, {"ANALOG", &v.analog}});
    v.force_split_by_measurement = truth(tree(self).attr("additional_options").attr("force_split_by_measurement"));
    v.keep_last_ms_function_in_mse =
        truth(tree(self).attr("manufacturer_options").attr("waters_options").attr("keep_last_ms_function_in_mse"));
    v.use_shimadzu_post_processing =
        truth(tree(self).attr("manufacturer_options").attr("shimadzu_options").attr("use_shimadzu_post_processing"));
    for (const char *flag : conv::option_flags(v)) arrays.attr("append")(text(flag));
    return v.overwrite;
}

nb::object convert(nb::handle self, nb::handle source_file_paths, nb::handle destination_file_path,
                   nb::handle overwrite) {
    nb::list params;
    // One path as text is one argument; anything else is iterated.
    if (PyUnicode_Check(source_file_paths.ptr()))
        params.append(source_file_paths);
    else
        params.attr("extend")(source_file_paths);
    for (const char *argument : conv::kLeadingArguments) params.append(text(argument));
    params.append(destination_file_path);
    const bool may_replace = add_option_string(self, params, overwrite);
    return submit_run(self, params, destination_file_path, may_replace);
}

// ------------------------------------------------------------------ loading

// The ImportError of `from <source> import <name>` when the module lacks the
// name, worded as the interpreter words it.
[[noreturn]] void raise_cannot_import(nb::handle source, const char *module, const char *name) {
    nb::object module_name = nb::getattr(source, "__name__", text(module));
    if (!PyUnicode_Check(module_name.ptr())) module_name = text(module);
    nb::object path = nb::steal(PyModule_GetFilenameObject(source.ptr()));
    if (!path.is_valid()) PyErr_Clear();
    const bool located = path.is_valid() && PyUnicode_Check(path.ptr());
    nb::object message = located ? checked(PyUnicode_FromFormat("cannot import name %R from %R (%S)", text(name).ptr(),
                                                                module_name.ptr(), path.ptr()))
                                 : checked(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                                text(name).ptr(), module_name.ptr()));
    nb::dict details;
    details["name"] = module_name;
    details["path"] = located ? path : nb::none();
#if PY_VERSION_HEX >= 0x030C0000
    details["name_from"] = text(name);
#endif
    nb::object error = nb::handle(PyExc_ImportError)(message, **details);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw nb::python_error();
}

// `from <module> import <names>`: the module, once it is known to have
// every name.
nb::object import_from(const char *module, std::initializer_list<const char *> names) {
    nb::list from_list;
    for (const char *name : names) from_list.append(text(name));
    nb::object source = checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, from_list.ptr(), 0));
    for (const char *name : names) {
        PyObject *value = PyObject_GetAttrString(source.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            raise_cannot_import(source, module, name);
        }
        Py_DECREF(value);
    }
    return source;
}

void load(nb::module_ &m) {
    zarn::py::init_module_support();

    // Every import first, while the module is still empty: a failed import
    // (or a Ctrl-C in one) leaves nothing behind, and the next import of the
    // module runs all of this again.
    struct From {
        const char *module;
        std::initializer_list<const char *> names;
    };
    const From imports[] = {{"concurrent.futures", {"ThreadPoolExecutor"}},
                            {"zarn_data_access.exception", {"WbnConverterException"}},
                            {zarn::py::kCommonModule, {"QuanAnalysisTypes", "AnalysisTypes"}}};
    nb::object sources[std::size(imports)];
    for (size_t k = 0; k < std::size(imports); ++k) sources[k] = import_from(imports[k].module, imports[k].names);
    const char *const modules[] = {"os", "subprocess", "sys", "tempfile", "time"};
    nb::object imported[std::size(modules)];
    for (size_t k = 0; k < std::size(modules); ++k) imported[k] = nb::module_::import_(modules[k]);

    std::vector<std::pair<const char *, nb::object>> names;
    for (size_t k = 0; k < std::size(imports); ++k)
        for (const char *name : imports[k].names) names.emplace_back(name, sources[k].attr(name));
    zarn::py::enter_enumerations(sources[2], zarn::py::kCommonModule);
    register_exit_hook_once();

    // From here on C code only: the option classes below are made with
    // type(), and their defaults are their plain instances and members.
    g_module = m;  // kept for the process by exec_once
    for (auto &[name, value] : names) m.attr(name) = value;
    for (size_t k = 0; k < std::size(modules); ++k) m.attr(modules[k]) = imported[k];

    // Defaults are made in order; object defaults are made from the classes
    // defined before, through the module's attributes, and shared by every
    // holder that has no value of its own.
    nb::object no = nb::bool_(false);
    define_option_class(m, "QualOptions", "The conversion options of qualitative data: which spectra to keep.",
                        {{"keep_profile_spectra", no, "Whether profile spectra are kept (default False).", "bool"},
                         {"keep_only_ms1_spectra", no, "Whether only MS1 spectra are kept (default False).", "bool"}});
    define_option_class(m, "QuanOptions", "The conversion options of quantitative data: which analyses to convert.",
                        {{"desired_quan_analysis_type", global("QuanAnalysisTypes").attr("ALL"),
                          "The quantitative analyses (SIM, SRM) to convert, QuanAnalysisTypes flags (default ALL).",
                          "zarn_data_access.common.QuanAnalysisTypes"}});
    define_option_class(m, "ShimadzuOptions", "A maker-specific conversion option: the maker's post-processing.",
                        {{"use_shimadzu_post_processing", no,
                          "Whether the maker's post-processing is applied (default False).", "bool"}});
    define_option_class(m, "WatersOptions", "A maker-specific conversion option: the last MS function of MSE data.",
                        {{"keep_last_ms_function_in_mse", no,
                          "Whether the last MS function in MSE data is kept (default False).", "bool"}});
    define_option_class(m, "ManufacturerOptions", "The maker-specific conversion options.",
                        {{"shimadzu_options", global("ShimadzuOptions")(),
                          "The ShimadzuOptions (by default one object shared by every holder).",
                          "zarn_data_access.converter.ShimadzuOptions"},
                         {"waters_options", global("WatersOptions")(),
                          "The WatersOptions (by default one object shared by every holder).",
                          "zarn_data_access.converter.WatersOptions"}});
    define_option_class(m, "AdditionalOptions", "Further conversion options.",
                        {{"force_split_by_measurement", no,
                          "Whether the conversion is forced to split by measurement (default False).", "bool"}});
    define_option_class(
        m, "ConvertOptions", "The root of the conversion options.",
        {{"qual_options", global("QualOptions")(), "The QualOptions (by default one object shared by every holder).",
          "zarn_data_access.converter.QualOptions"},
         {"quan_options", global("QuanOptions")(), "The QuanOptions (by default one object shared by every holder).",
          "zarn_data_access.converter.QuanOptions"},
         {"manufacturer_options", global("ManufacturerOptions")(),
          "The ManufacturerOptions (by default one object shared by every holder).",
          "zarn_data_access.converter.ManufacturerOptions"},
         {"desired_analysis_type", global("AnalysisTypes").attr("ALL"),
          "The kinds of analysis (QUAL, QUAN, DAD, ANALOG) to convert, AnalysisTypes flags (default ALL).",
          "zarn_data_access.common.AnalysisTypes"},
         {"additional_options", global("AdditionalOptions")(),
          "The AdditionalOptions (by default one object shared by every holder).",
          "zarn_data_access.converter.AdditionalOptions"}});

    nb::class_<Converter> converter(
        m, "WbnConverter",
        "Converts raw files into a Zarn file with the converter program on a worker thread; works only on Windows.",
        nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(converter_slots));
    zarn::py::free_nested_in_turn(converter);
    converter.attr("_WbnConverter__executor") = nb::none();
    converter.attr("_WbnConverter__process") = nb::none();
    converter.attr("_WbnConverter__conversion_result") = nb::str("");
    converter.attr("_WbnConverter__convert_options") = global("ConvertOptions")();
    converter.attr("_WbnConverter__progress_report_callback") = nb::none();
    converter.attr("_WbnConverter__is_converting") = no;
    converter.attr("_WbnConverter__is_cancelled") = no;
    converter
        .def("__init__",
             [](Converter *self) {
                 if (compare(global("sys").attr("platform"), text("win32"), Py_NE))
                     raise_conversion_error("WbnConverter works only on Windows.");
                 new (self) Converter();
             })
        .def("convert", &convert, nb::arg("source_file_paths").none(), nb::arg("destination_file_path").none(),
             nb::arg("overwrite").none(),
             nb::sig("def convert(self, source_file_paths: str | collections.abc.Iterable[str], "
                     "destination_file_path: str, overwrite: bool) -> concurrent.futures.Future[str]"),
             "Starts converting the source file or files into the destination; returns a future of the result text.")
        .def(
            "_WbnConverter__add_option_string",
            [](nb::handle self, nb::handle arrays, nb::handle overwrite) {
                add_option_string(self, arrays, overwrite);
            },
            nb::arg("arrays").none(), nb::arg("overwrite").none())
        .def(
            "_WbnConverter__convert",
            [](nb::handle self, nb::handle args, nb::handle dest_path) {
                // Called directly, the run is not known to be let replace an
                // earlier file.
                return submit_run(self, args, dest_path, false);
            },
            nb::arg("args").none(), nb::arg("dest_path").none())
        .def("cancel", &cancel, "Cancels the conversion in progress, if any; returns None.")
        .def(
            "_WbnConverter__execute",
            [](nb::handle self, nb::handle cmd_and_params, nb::handle dest_file_path) {
                // Called directly, a run of its own on the calling thread,
                // outside the busy flag and cancel().
                Converter &c = state_of(self);
                std::shared_ptr<Run> run;
                {
                    StateLock lock(c.mutex);
                    run = std::make_shared<Run>(++c.runs, false);
                }
                return execute(self, run, cmd_and_params, dest_file_path);
            },
            nb::arg("cmd_and_params").none(), nb::arg("dest_file_path").none())
        .def_prop_rw(
            "convert_options", [](nb::handle self) { return nb::getattr(self, "_WbnConverter__convert_options"); },
            [](nb::handle self, nb::handle value) { nb::setattr(self, "_WbnConverter__convert_options", value); },
            nb::for_getter(nb::sig("def convert_options(self) -> zarn_data_access.converter.ConvertOptions")),
            nb::for_setter(nb::arg("convert_options").none()),
            nb::for_setter(nb::sig("def convert_options(self, convert_options: "
                                   "zarn_data_access.converter.ConvertOptions, /) -> None")),
            "The ConvertOptions of the conversions (by default one object shared by every converter).")
        .def_prop_rw(
            "progress_report_callback",
            [](nb::handle self) { return nb::getattr(self, "_WbnConverter__progress_report_callback"); },
            [](nb::handle self, nb::handle value) {
                nb::setattr(self, "_WbnConverter__progress_report_callback", value);
            },
            nb::for_getter(nb::sig("def progress_report_callback(self) -> "
                                   "collections.abc.Callable[[float], object] | None")),
            nb::for_setter(nb::arg("progress_report_callback").none()),
            nb::for_setter(nb::sig("def progress_report_callback(self, progress_report_callback: "
                                   "collections.abc.Callable[[float], object] | None, /) -> None")),
            "The callable given each progress value as a float, or None.");

    // Not part of the interface: the Windows quoting, for the tests.
    m.def("_windows_command_line", &windows_command_line_of, nb::arg("arguments").none());
    zarn::py::guard_package_calls();
}

// The module's initialisation, as ZARN_MODULE's (support.hpp) but for its
// failures: one reaches the importer as it is (the ImportError of a module or
// name that cannot be imported, the AttributeError of a missing enumeration
// member), where NB_MODULE would wrap it in an ImportError of its own.
int exec_module(PyObject *m) noexcept {
    if (!zarn::py::import_shared_state()) return -1;
    zarn::py::set_up_nanobind(m);
    try {
        nb::module_ module = nb::borrow<nb::module_>(m);
        const zarn::py::QuietMisses quiet(m);
        load(module);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "zarn_data_access.converter could not be initialised");
    }
    return -1;
}

}  // namespace

ZARN_MODULE_DEFINITION(converter, exec_module)
