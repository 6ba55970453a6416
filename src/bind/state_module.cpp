// zarn_data_access._internal._state: the package's shared state, which every
// other module of the package imports before nanobind sets that module up
// (import_shared_state, support.hpp): the state that every module's copy of
// nanobind shares (its registry of types), and the table of the Python
// objects the package's calls use (shared_objects.hpp), with the other
// modules those come from imported here, once.
#include <csignal>

#if !defined(_WIN32)
#include <pthread.h>
#endif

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

// nanobind's first set-up in the process runs a snippet of Python code that
// clears any error raised in it: a signal handled there (a Ctrl-C) would be
// lost. So the signals this thread would take are held meanwhile, and one
// already taken is handled first, failing the import while the module is
// still empty. A held signal is taken once they are let through again, and
// handled at the import system's next instruction. A signal another thread
// takes in those microseconds can still land in the snippet.
bool set_up_nanobind_holding_signals(PyObject *m) {
#if defined(_WIN32)
    if (PyErr_CheckSignals() != 0) return false;
    zarn::py::set_up_nanobind(m);
#else
    sigset_t all, before;
    sigfillset(&all);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, synchronous);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const bool handled = PyErr_CheckSignals() == 0;
    if (handled) zarn::py::set_up_nanobind(m);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!handled) return false;
#endif
    return true;
}

// Takes the objects and sets nanobind up (Python code), then enters the
// table in the interpreter's dictionary, where a later import finds it
// whatever sys.modules holds, and in the module (C code only).
int exec_module(PyObject *m) noexcept {
    zarn::py::shared_objects_ = &objects;
    try {
        take_objects();
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
    nb::object capsule = nb::steal(PyCapsule_New(&objects, zarn::py::kSharedObjectsCapsule, nullptr));
    if (!capsule.is_valid()) return -1;
    if (!set_up_nanobind_holding_signals(m)) return -1;
    PyObject *interpreter = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interpreter) {
        PyErr_SetString(PyExc_ImportError, "the interpreter has no dictionary for the package's state");
        return -1;
    }
    if (PyDict_SetItemString(interpreter, zarn::py::kSharedObjectsCapsule, capsule.ptr()) < 0) return -1;
    if (PyModule_AddObjectRef(m, "_objects", capsule.ptr()) < 0) return -1;
    return 0;
}

}  // namespace

ZARN_MODULE_DEFINITION(_state, exec_module)
