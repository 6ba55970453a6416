// The Python objects that the package's calls use (classes and functions of
// other modules, the package's enumerations and exception types), one table
// for the whole process, kept by the shared state's module
// (state_module.cpp) and reached by every module through a capsule.
//
// They are all taken while the package is imported, so that no call imports
// anything: an import in a call would run in whichever thread reads such a
// value first, beside the caller's own imports, and would fail once the
// interpreter finalizes (a finaliser that reads a date at exit). The shared
// state's module imports the other modules the package needs, on the one
// thread that initialises it while every other module's import waits for
// it, in an order that never meets a half-made module; the package's own
// objects are entered by the module that makes or first imports them.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "threading/once.hpp"

namespace zarn::py {

namespace nb = nanobind;

// The Python enumerations that records hand out. The first five are the
// core's ValueEnum kinds, in the same order.
enum class PyEnum : uint8_t {
    Polarity,
    SpectrumType,
    QuanAnalysisType,
    CompoundType,
    InstrumentManufacturer,
    Detector,
    VendorCondition,
    TripleQScan,
    Symbol
};
inline constexpr int kPyEnumCount = 9;

// Where each enumeration is defined.
struct EnumHome {
    const char *module, *name;
};
inline constexpr const char *kCommonModule = "zarn_data_access.common";
inline constexpr const char *kEnumModule = "zarn_data_access._internal._enum";
inline constexpr EnumHome kEnumHomes[kPyEnumCount] = {
    {kCommonModule, "PolarityTypes"},
    {kCommonModule, "SpectrumTypes"},
    {kCommonModule, "QuanAnalysisTypes"},
    {kCommonModule, "CompoundTypes"},
    {kCommonModule, "InstrumentManufacturers"},
    {kEnumModule, "DetectorTypes"},
    {kEnumModule, "VendorSpecificAdditionalConditionTypes"},
    {kEnumModule, "TripleQScanTypes"},
    {kEnumModule, "ZarnSymbols"},
};

struct SharedObjects {
    // From other modules, taken by the shared state's module.
    Kept tzlocal;                   // dateutil.tz.tzlocal
    Kept buffered_reader, file_io;  // io.BufferedReader, io.FileIO
    Kept struct_error;              // struct.error
    // Modules whose functions are looked up at each call, as Python code
    // calling them would (a caller may replace builtins.open).
    Kept builtins, os, os_path;
    Kept zarn_exception, zarn_version_exception;
    // Entered by the zstd module.
    Kept zstd_error;
    // The two modules that define the enumerations (kCommonModule,
    // kEnumModule) and the enumerations, entered by the enumerations'
    // module and by the modules that import the common module.
    Kept common_module, enum_module;
    Kept enum_types[kPyEnumCount];
    // The value module's table of point classes (values.hpp), entered by
    // that module.
    std::atomic<void *> point_types{nullptr};
};

inline constexpr const char *kSharedObjectsCapsule = "zarn_data_access._internal._state._objects";

// This module's view of the table, set by import_shared_state (support.hpp)
// before anything else of the module runs.
inline SharedObjects *shared_objects_ = nullptr;
inline SharedObjects &shared_objects() { return *shared_objects_; }

// The table's object `kept`, made the first time by importing `module` and
// taking its `name`: so the shared state's module takes its entries, and
// the reader module's initialiser imports the zstd module. Only
// initialisers make entries so; every entry a call reads is made by the
// time the module that makes the call is imported.
inline nb::handle shared(Kept &kept, const char *module, const char *name) {
    return kept.get([module, name] { return nb::module_::import_(module).attr(name); });
}
// The table's module `kept`, likewise.
inline nb::handle shared_module(Kept &kept, const char *module) {
    return kept.get([module] { return nb::module_::import_(module); });
}

// Enters the enumerations that `module` (kCommonModule or kEnumModule)
// defines, and the module itself.
inline void enter_enumerations(nb::handle module, const char *module_name) {
    SharedObjects &s = shared_objects();
    const bool common = std::string_view(module_name) == kCommonModule;
    (common ? s.common_module : s.enum_module).get([module] { return nb::borrow(module); });
    for (int k = 0; k < kPyEnumCount; ++k)
        if (std::string_view(kEnumHomes[k].module) == module_name)
            s.enum_types[k].get([module, k] { return nb::getattr(module, kEnumHomes[k].name); });
}

}  // namespace zarn::py
