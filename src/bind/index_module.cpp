// zarn_data_access._internal._index: the file header, the jump table, the
// writer's conversion options and the index records of measurements,
// functions and spectra.
#include <nanobind/nanobind.h>

#include <utility>

#include "index_objects.hpp"
#include "pyconv.hpp"
#include "support.hpp"
#include "values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zarn::py;
using zarn::Reader;

namespace {

using Options = ZarnInternalConversionOptionsObject;
using Table = JumpTableObject;
using MeasurementEntry = MeasurementIndexObject;
using FunctionEntry = FunctionIndexObject;
using SpectrumEntry = SpectrumIndexObject;

// Wraps one entry of the table's measurement_index_list: the new MeasurementIndex holds a new
// reference to the same reader object, the entry's record, and a description object made by
// wrap_record from the entry's measurement_description, so it answers without reading again.
nb::object measurement_index_object(nb::handle reader, const zarn::MeasurementIndex &entry) {
    return create<MeasurementEntry>([&](MeasurementEntry &o) {
        o.reader = nb::borrow(reader);
        o.record = entry;
        o.measurement_description = wrap_record<MeasurementDescriptionObject>(entry.measurement_description);
    });
}

// Reads the whole header or only the measurement index block into the
// table. The list of MeasurementIndex objects is made anew whenever the
// read has made a new list of entries.
void read_table(Table &o, nb::handle reader_object, bool whole) {
    // Scoped over the whole read, rethrow path included; destroyed in reverse order: drops, then
    // the reader use, then the in-progress mark.
    const ReadInProgress reading(o.reading);
    const ReaderUse use(reader_object);
    // finish hands it at most two objects per read: the replaced measurement list and the stale
    // options wrapper.
    DropsPutOff drops(2);
    Reader &reader = use.reader();
    // Address of the entries before the read: if the core reallocates or replaces the vector,
    // data() changes, which is how a failed read notices it left new entries behind.
    const zarn::MeasurementIndex *before = o.rec().measurement_index_list.data();
    auto finish = [&](bool done) {
        const auto &entries = o.rec().measurement_index_list;
        // A successful read always rebuilds the Python list; a failed one rebuilds only when the
        // storage moved, and otherwise keeps the old list as it was.
        if (done || entries.data() != before) {
            nb::list list;
            for (const auto &entry : entries) list.append(measurement_index_object(reader_object, entry));
            // std::exchange seats the new list first and yields the old one, which goes to `drops`
            // instead of being released inside this lambda.
            drops.drop(std::exchange(o.measurement_index_list, std::move(list)));
        }
        // as<> gives null when no wrapper was made, so nothing happens then; a wrapper whose
        // record no longer compares equal to the table's is dropped, and the conversion_options
        // getter wraps the new one on next access.
        Options *options = as<Options>(o.conversion_options);
        if (options && options->record != o.rec().conversion_options) drops.drop(std::move(o.conversion_options));
    };
    // whole reads the full jump table; otherwise only the measurement index block is read into the
    // same record.
    try {
        if (whole)
            zarn::read_jump_table(reader, o.rec());
        else
            zarn::read_jump_table_measurement_index(reader, o.rec());
    } catch (...) {
        // Even a failed read may have changed the record, so the Python side is brought in line
        // before the exception goes on to the caller.
        finish(false);
        throw;
    }
    finish(true);
}

// Reads at the reader's current position: an int64 position, then the measurement description into
// the existing description object.
void read_measurement_entry(MeasurementEntry &o) {
    const ReaderUse use(o.reader);
    Reader &reader = use.reader();
    o.record.position = reader.read_int64();
    auto *description = as<MeasurementDescriptionObject>(o.measurement_description);
    // By then the position has already been replaced; as<> gives null when the object is not
    // valid, not a MeasurementDescription, or not ready.
    if (!description) throw nb::type_error("the measurement description is gone");
    read_object(*description, reader);
}

}  // namespace

ZARN_MODULE(_index, m) {
    require_value_types();
    // PyDateTime_IMPORT fills this file's PyDateTimeAPI from the datetime capsule and leaves it
    // null with an error set on failure, which the next line raises, failing the import.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();

    // Importing _enum here runs its own setup first; a failed import or a missing attribute below
    // raises and fails this module's import.
    nb::module_ enums = nb::module_::import_("zarn_data_access._internal._enum");
    nb::module_ description = nb::module_::import_("zarn_data_access._internal._description");
    nb::module_ exception = nb::module_::import_("zarn_data_access.exception");
    m.attr("ZarnSymbols") = nb::getattr(enums, "ZarnSymbols");
    for (const char *name : {"MeasurementDescription", "FunctionDescription", "InternalSpectrumDescription"})
        m.attr(name) = nb::getattr(description, name);
    for (const char *name : {"ZarnException", "ZarnVersionException"}) m.attr(name) = nb::getattr(exception, name);

    // ---- JumpTable
    auto table = record_class<Table>(m, "JumpTable");
    // The _JumpTable__ prefix is Python's private-name mangling: code inside a Python class named
    // JumpTable that writes self.__current_major reaches these.
    table.attr("_JumpTable__current_major") = zarn::JumpTable::current_major;
    table.attr("_JumpTable__current_minor") = zarn::JumpTable::current_minor;
    // _JumpTable__create_instance reads the whole header into a new table, and a failed read drops
    // the half-made object; __read and __read_measurement_index refill an existing one.
    table
        .def_static(
            "_JumpTable__create_instance",
            [](nb::handle reader) { return create<Table>([&](Table &o) { read_table(o, reader, true); }); }, "reader"_a)
        .def(
            "_JumpTable__read", [](Table &o, nb::handle reader) { read_table(o, reader, true); }, "reader"_a)
        .def(
            "_JumpTable__read_measurement_index", [](Table &o, nb::handle reader) { read_table(o, reader, false); },
            "reader"_a)
        .def_prop_ro("_JumpTable__major_version", [](Table &o) { return o.rec().major_version; })
        .def_prop_ro("_JumpTable__minor_version", [](Table &o) { return o.rec().minor_version; })
        .def_prop_ro("_JumpTable__revision_version", [](Table &o) { return o.rec().revision_version; })
        .def_prop_ro("_JumpTable__major_lib_version", [](Table &o) { return o.rec().major_lib_version; })
        .def_prop_ro("_JumpTable__minor_lib_version", [](Table &o) { return o.rec().minor_lib_version; })
        .def_prop_ro("_JumpTable__revision_lib_version", [](Table &o) { return o.rec().revision_lib_version; })
        .def_prop_ro("conversion_options",
                     [](Table &o) {
                         // Files before 3.3 carry no conversion options: the
                         // field does not exist.
                         if (!o.rec().conversion_options)
                             throw zarn::MissingField("'JumpTable' object has no attribute 'conversion_options'");
                         // Made on first access and cached; read_table drops it when the table's
                         // options record changes, so the next access wraps the new one.
                         if (!o.conversion_options.is_valid())
                             o.conversion_options = wrap_record<Options>(o.rec().conversion_options);
                         return o.conversion_options;
                     })
        .def_prop_ro("_JumpTable__jump_table_position", [](Table &o) { return o.rec().jump_table_position; })
        .def_prop_ro("_JumpTable__measurement_index_position",
                     [](Table &o) { return o.rec().measurement_index_position; })
        .def_prop_ro("_JumpTable__user_def_bytes_position", [](Table &o) { return o.rec().user_def_bytes_position; })
        .def_prop_ro("_JumpTable__num_measurements", [](Table &o) { return o.rec().num_measurements; })
        .def_prop_ro("_JumpTable__measurement_index_list", [](Table &o) { return or_none(o.measurement_index_list); });

    // ---- ZarnInternalConversionOptions
    def_record<Options>(m);

    // ---- MeasurementIndex
    auto measurement = record_class<MeasurementEntry>(m, "MeasurementIndex");
    measurement
        .def_static(
            "_MeasurementIndex__create_instance",
            [](nb::handle reader) {
                reader_of(reader);  // refuses anything else before reading
                return create<MeasurementEntry>([&](MeasurementEntry &o) {
                    o.reader = nb::borrow(reader);
                    // A fresh description object, whose record the entry's record takes as its
                    // description before read_measurement_entry fills the object.
                    o.measurement_description = create<MeasurementDescriptionObject>();
                    o.record.measurement_description =
                        nb::inst_ptr<MeasurementDescriptionObject>(o.measurement_description)->record;
                    read_measurement_entry(o);
                });
            },
            "reader"_a)
        .def("_MeasurementIndex__read", [](MeasurementEntry &o) { read_measurement_entry(o); })
        .def_prop_ro("_MeasurementIndex__reader", [](MeasurementEntry &o) { return or_none(o.reader); })
        .def_prop_ro("_MeasurementIndex__position", [](MeasurementEntry &o) { return o.record.position; })
        .def_prop_ro("_MeasurementIndex__measurement_description",
                     [](MeasurementEntry &o) { return or_none(o.measurement_description); });

    // ---- FunctionIndex
    auto function = record_class<FunctionEntry>(m, "FunctionIndex");
    function
        .def_static(
            "_FunctionIndex__create_instance",
            [](nb::handle reader, nb::handle position) {
                // The position is converted before the reader is taken, so a conversion error
                // raises with no reader in use.
                const int64_t at = to_i64_saturating(position);
                const ReaderUse use(reader);
                return make_function_index(reader, at);
            },
            "reader"_a, "position"_a)
        .def_prop_ro("_FunctionIndex__reader", [](FunctionEntry &o) { return or_none(o.reader); })
        .def_prop_ro("_FunctionIndex__position", [](FunctionEntry &o) { return o.position; })
        .def_prop_ro("_FunctionIndex__function_description",
                     [](FunctionEntry &o) { return or_none(o.function_description); });

    // ---- SpectrumIndex
    auto spectrum = record_class<SpectrumEntry>(m, "SpectrumIndex");
    spectrum
        .def_static(
            "_SpectrumIndex__create_instance",
            [](nb::handle reader, nb::handle position, nb::handle index) {
                // index is converted before position, and both before the reader is taken.
                const int64_t i = to_i64_saturating(index), at = to_i64_saturating(position);
                const ReaderUse use(reader);
                return make_spectrum_index(reader, use.reader(), at, i);
            },
            "reader"_a, "position"_a, "index"_a)
        .def(
            "_SpectrumIndex__set_profile_position",
            [](SpectrumEntry &o, nb::handle position) { o.profile_position = to_i64_saturating(position); },
            "position"_a)
        .def_prop_ro("_SpectrumIndex__reader", [](SpectrumEntry &o) { return or_none(o.reader); })
        .def_prop_ro("_SpectrumIndex__position", [](SpectrumEntry &o) { return o.position; })
        .def_prop_ro("_SpectrumIndex__spectrum_description",
                     [](SpectrumEntry &o) { return or_none(o.spectrum_description); })
        .def_prop_ro("_SpectrumIndex__profile_position", [](SpectrumEntry &o) { return o.profile_position; });
    // Last step of the module body, after every class is defined.
    zarn::py::guard_package_calls();
}
