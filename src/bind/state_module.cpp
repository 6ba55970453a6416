// zarn_data_access._internal._state: the package's shared state, which every
// other module of the package imports before nanobind sets that module up
// (import_shared_state, support.hpp): the state that every module's copy of
// nanobind shares (its registry of types), and the table of the Python
// objects the package's calls use (shared_objects.hpp), with the other
// modules those come from imported here, once.
#include "shared_objects.hpp"
#include "support.hpp"

namespace {

namespace nb = nanobind;
using zarn::py::shared;
using zarn::py::shared_module;
using zarn::py::SharedObjects;

SharedObjects objects;

// The modules the package uses, imported in this order by the one thread
// that initialises this module: dateutil.tz first, which imports typing,
// so that no other module's import (the converter's concurrent.futures)
// finds a half-made typing through this package.
void take_objects() {
    SharedObjects &s = objects;
    shared(s.tzlocal, "dateutil.tz", "tzlocal");
    shared_module(s.builtins, "builtins");
    shared_module(s.os, "os");
    shared_module(s.os_path, "os.path");
    shared(s.buffered_reader, "io", "BufferedReader");
    shared(s.file_io, "io", "FileIO");
    shared(s.struct_error, "struct", "error");
    shared(s.zarn_exception, "zarn_data_access.exception", "ZarnException");
    shared(s.zarn_version_exception, "zarn_data_access.exception", "ZarnVersionException");
}

int exec_module(PyObject *m) noexcept {
    zarn::py::shared_objects_ = &objects;
    try {
        take_objects();
        nb::object capsule = nb::steal(PyCapsule_New(&objects, zarn::py::kSharedObjectsCapsule, nullptr));
        if (!capsule.is_valid()) return -1;
        if (PyModule_AddObjectRef(m, "_objects", capsule.ptr()) < 0) return -1;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
    zarn::py::set_up_nanobind(m);
    return 0;
}

}  // namespace

ZARN_MODULE_DEFINITION(_state, exec_module)
