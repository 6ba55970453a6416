// Shared by every binding module: the one mapping of core errors to Python
// exception types, and conversions between core values and Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <utility>

#include "format/errors.hpp"
#include "format/numbers.hpp"
#include "py_ops.hpp"
#include "shared_objects.hpp"
#include "threading.hpp"
#include "threading/once.hpp"

namespace zarn::py {

namespace nb = nanobind;

// The exception types, from the shared table.
inline PyObject *zarn_exception_type() {
    return shared(shared_objects().zarn_exception, "zarn_data_access.exception", "ZarnException").ptr();
}
inline PyObject *zarn_version_exception_type() {
    return shared(shared_objects().zarn_version_exception, "zarn_data_access.exception", "ZarnVersionException").ptr();
}
inline PyObject *zstd_error_type() {
    return shared(shared_objects().zstd_error, "zarn_data_access.zstd", "ZstdError").ptr();
}
inline PyObject *struct_error_type() { return shared(shared_objects().struct_error, "struct", "error").ptr(); }

// Raises the interpreter's own UnicodeDecodeError for text that failed
// validation in the core.
inline void set_decode_error(const TextDecodeError &e) {
    PyObject *text = PyUnicode_Decode(e.bytes.data(), Py_ssize_t(e.bytes.size()), e.encoding, "strict");
    if (text) {
        Py_DECREF(text);
        PyErr_SetString(PyExc_UnicodeError, e.what());
    }
}

// The enumeration's own lookup error: the enumeration named by the core is
// called with the value, so that the caller sees exactly what the
// enumeration raises (a flag enumeration words it differently).
inline void set_enum_lookup_error(const EnumLookupError &e) {
    SharedObjects &s = shared_objects();
    for (auto [kept, name] : {std::pair{&s.enum_module, kEnumModule}, std::pair{&s.common_module, kCommonModule}}) {
        nb::handle m;
        try {
            m = shared_module(*kept, name);
        } catch (nb::python_error &) {
            PyErr_Clear();
            continue;
        }
        PyObject *type = PyObject_GetAttrString(m.ptr(), e.enum_name.c_str());
        if (!type) {
            PyErr_Clear();
            continue;
        }
        PyObject *member = PyObject_CallFunction(type, "L", (long long)e.value);
        Py_DECREF(type);
        if (!member) return;
        Py_DECREF(member);
        break;
    }
    PyErr_SetString(PyExc_ValueError, e.what());
}

inline void translate_error(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const DecompressionError &e) {
        PyErr_SetString(zstd_error_type(), e.what());
    } catch (const ZarnVersionError &e) {
        PyErr_SetString(zarn_version_exception_type(), e.what());
    } catch (const ZarnError &e) {
        PyErr_SetString(zarn_exception_type(), e.what());
    } catch (const OutOfRange &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const EnumLookupError &e) {
        set_enum_lookup_error(e);
    } catch (const InvalidValue &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const ShortRawArray &e) {
        PyErr_SetString(struct_error_type(), e.what());
    } catch (const WrongKind &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const VersionNotSet &) {
        // As the reader's version field reads before it was set.
        PyErr_SetString(PyExc_AttributeError,
                        "'KxmFileReader' object has no attribute '_KxmFileReader__major_version'");
    } catch (const MissingField &e) {
        PyErr_SetString(PyExc_AttributeError, e.what());
    } catch (const Misuse &e) {
        PyErr_SetString(PyExc_Exception, e.what());
    } catch (const TextDecodeError &e) {
        set_decode_error(e);
    }
}

// One level of the interpreter's recursion count for as long as it lives.
// C++ code that recurses through values a caller can nest (hashes and
// comparisons of conditions) takes one per level, so that a value whose
// fields lead back to itself fails with RecursionError, as it would in
// Python code, instead of overflowing the C stack.
class RecursionLevel {
public:
    explicit RecursionLevel(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() { Py_LeaveRecursiveCall(); }
};

// hash(o) under the recursion limit: the interpreter counts no depth for
// hashes computed in C.
inline Py_hash_t hash_within_limit(nb::handle o) {
    Py_hash_t h;
    {
        RecursionLevel level(" while computing a hash");
        h = PyObject_Hash(o.ptr());
    }
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    return h;
}

// Runs f where no Python caller can receive a failure (a finaliser, the
// collector's clear): a failure of any kind goes to the interpreter's
// unraisable hook, named by `context`, and an exception already set is left
// as it was.
template <typename F>
void or_unraisable(const char *context, F &&f) noexcept {
    nb::error_scope scope;
    try {
        f();
        return;
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(context);
        return;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    nb::object where = nb::steal(PyUnicode_FromString(context));
    PyErr_WriteUnraisable(where.ptr());
}

// Every module calls this from its initialiser (ZARN_MODULE does). The
// exception types it raises are in the shared table by then (the shared
// state's module took them), but for ZstdError, which the zstd module
// enters: the reader module's initialiser imports that module, and a module
// that raises it reads through a reader, which the reader module made. Once
// per module (each has its own `done`), whose import runs on
// one thread at a time: marked before any Python code runs, and unmarked
// when a step fails, so that the next import of the module, which runs its
// initialiser again, does it all.
inline void init_module_support() {
    static bool done = false;
    if (done) return;
    done = true;
    try {
        nb::register_exception_translator(translate_error);
        install_process_hooks();
        guard_package_calls();
    } catch (...) {
        done = false;
        throw;
    }
}

// The package lives in the main interpreter only: what it sets up for the
// process (nanobind's registry of types, the exit's and fork's handling, the
// values kept once) belongs to that interpreter. Every module's initialiser
// asks this first (exec_once), before it touches any of it: in another
// interpreter it sets ImportError and answers true.
inline bool refuse_other_interpreter() noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_SetString(PyExc_ImportError, "zarn_data_access can be imported in the main interpreter only");
    return true;
}

// The module that makes the state every module's copy of nanobind shares
// (its registry of types, kept in the interpreter's dictionary). nanobind
// makes that state at the first module's initialisation that finds none,
// running Python code meanwhile, which may give the GIL up: two modules
// initialised at once on two threads would each make their own, and a
// read across them would fail for the life of the process. So every other
// module imports this one first, before nanobind sets that module up: the
// import system runs its initialiser once, and a thread that imports it
// meanwhile waits for that, without the GIL, as it does for any module
// being imported.
// That module also imports the other modules whose objects the package's
// calls use (shared_objects.hpp), and nothing of the package but its
// exception types, so that its import fails only as those imports do. Its
// table of those objects becomes this module's (shared_objects()). False,
// with the error set, when it cannot be imported.
inline bool import_shared_state() noexcept {
    PyObject *state = PyImport_ImportModule("zarn_data_access._internal._state");
    PyObject *capsule = state ? PyObject_GetAttrString(state, "_objects") : nullptr;
    void *objects = capsule ? PyCapsule_GetPointer(capsule, kSharedObjectsCapsule) : nullptr;
    Py_XDECREF(capsule);
    Py_XDECREF(state);
    shared_objects_ = static_cast<SharedObjects *>(objects);
    return objects != nullptr;
}

// A module's state (its PyModuleDef's m_size): whether its initialiser took
// a share of nanobind's shared state, which the module's m_free gives back.
// An initialiser that fails before nanobind sets the module up (in another
// interpreter, a second time, or when the shared state's module fails to
// import) took none: giving one back then would free the state that other
// modules use.
struct ModuleShare {
    bool taken;
};

// nanobind sets the module `m` up, taking a share of its shared state.
inline void set_up_nanobind(PyObject *m) {
    nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);
    static_cast<ModuleShare *>(PyModule_GetState(m))->taken = true;
}

// A module's m_free: gives back the share its initialiser took, if any.
inline void free_module(void *m) {
    const auto *share = static_cast<ModuleShare *>(PyModule_GetState(static_cast<PyObject *>(m)));
    if (share && share->taken) nanobind::detail::nb_module_free(m);
}

// One extension module of the package for the process: the module object
// whose initialiser ran first, kept alive to the end (a nanobind function
// or class holds its module by a borrowed pointer, and a caller may keep
// those after dropping the module from sys.modules), and how far that
// initialiser got. Read and written with the GIL held, with no Python code
// run between a look and its change.
struct ProcessModule {
    enum class Stage : uint8_t {
        unmade,  // no initialiser has started, or one failed before registering anything
        making,  // the first initialiser runs (it may give the GIL up)
        made,
        broken,  // the first initialiser failed once it had registered classes or values
    };
    Stage stage = Stage::unmade;
    PyObject *module = nullptr;
};

// Runs a module's initialiser `exec` on the module `m`, the first module
// object of its extension in the main interpreter: its classes and values
// are registered once for the process. Any other module object of the same
// extension (one loaded by its path beside the import, on this thread or
// another, or imported again after sys.modules was purged) fails with
// ImportError before it touches any of them, and the first module reads
// on. An initialiser that fails before it has added anything to its module
// (its own imports failed: a missing dependency, a Ctrl-C) leaves the
// extension unmade, and the next import runs it again; one that fails
// later leaves registrations that a second run would meet as duplicates,
// so the next import fails with a clear ImportError instead.
inline int exec_once(ProcessModule &pm, int (*exec)(PyObject *), PyObject *m) noexcept {
    if (refuse_other_interpreter()) return -1;
    if (pm.stage != ProcessModule::Stage::unmade) {
        if (PyObject *name = PyModule_GetNameObject(m)) {
            if (pm.stage == ProcessModule::Stage::broken)
                PyErr_Format(PyExc_ImportError,
                             "cannot load module %R: its first initialisation in this process failed", name);
            else
                PyErr_Format(PyExc_ImportError, "cannot load module %R more than once per process", name);
            Py_DECREF(name);
        }
        return -1;
    }
    PyObject *dict = PyModule_GetDict(m);
    const Py_ssize_t entries = PyDict_Size(dict);
    pm.stage = ProcessModule::Stage::making;
    pm.module = Py_NewRef(m);
    if (exec(m) == 0) {
        pm.stage = ProcessModule::Stage::made;
        return 0;
    }
    if (PyDict_Size(dict) != entries) {
        pm.stage = ProcessModule::Stage::broken;  // kept: its registered classes point at it
    } else {
        pm.stage = ProcessModule::Stage::unmade;
        Py_CLEAR(pm.module);
    }
    return -1;
}

// The error an initialiser's body failed with, as the importer sees it:
// KeyboardInterrupt, SystemExit and the other exceptions that are not an
// Exception as they are, so that a Ctrl-C during the import is not taken
// for a missing package; any other error as NB_MODULE words it, chained.
inline void restore_initialisation_error(nb::python_error &e) {
    const bool exception = e.matches(PyExc_Exception);
    e.restore();
    if (exception) nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
}

}  // namespace zarn::py

// The definition and PyInit_<name> of a package module whose initialiser is
// `exec` (multi-phase, as NB_MODULE makes it), run once for the process
// (exec_once), whose state records the share of nanobind's state it takes
// (ModuleShare) and whose m_free gives it back.
#define ZARN_MODULE_DEFINITION(name, exec)                                                             \
    static int zarn_##name##_exec_once(PyObject *m) noexcept {                                         \
        static zarn::py::ProcessModule module;                                                         \
        return zarn::py::exec_once(module, (exec), m);                                                 \
    }                                                                                                  \
    static PyModuleDef_Slot zarn_##name##_slots[] = {{Py_mod_exec, (void *)(zarn_##name##_exec_once)}, \
                                                     NB_MODULE_SLOTS_2};                               \
    static PyModuleDef zarn_##name##_module = {.m_base = PyModuleDef_HEAD_INIT,                        \
                                               .m_name = #name,                                        \
                                               .m_doc = nullptr,                                       \
                                               .m_size = sizeof(zarn::py::ModuleShare),                \
                                               .m_methods = nullptr,                                   \
                                               .m_slots = zarn_##name##_slots,                         \
                                               .m_traverse = nullptr,                                  \
                                               .m_clear = nullptr,                                     \
                                               .m_free = zarn::py::free_module};                       \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                               \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&zarn_##name##_module); }

// NB_MODULE for the package's modules, mirroring nanobind's own (a
// multi-phase initialiser, run once for the process: exec_once): the
// initialiser imports the module that makes nanobind's shared state
// (import_shared_state) before nanobind sets anything up, then readies the
// shared support (init_module_support) and runs the module's body, which
// imports what it needs before it adds anything to the module (so that a
// failed import can be tried again); a failure reaches the importer as
// restore_initialisation_error words it.
#define ZARN_MODULE(name, variable)                                     \
    static void zarn_##name##_body(nanobind::module_);                  \
    static int zarn_##name##_exec(PyObject *m) {                        \
        if (!zarn::py::import_shared_state()) return -1;                \
        zarn::py::set_up_nanobind(m);                                   \
        try {                                                           \
            zarn::py::init_module_support();                            \
            zarn_##name##_body(nanobind::borrow<nanobind::module_>(m)); \
            return 0;                                                   \
        } catch (nanobind::python_error & e) {                          \
            zarn::py::restore_initialisation_error(e);                  \
        } catch (const std::exception &e) {                             \
            PyErr_SetString(PyExc_ImportError, e.what());               \
        }                                                               \
        return -1;                                                      \
    }                                                                   \
    ZARN_MODULE_DEFINITION(name, zarn_##name##_exec)                    \
    void zarn_##name##_body(nanobind::module_ variable)

namespace zarn::py {

// ---------------------------------------------------------------- integers

// A Python int as a 64-bit value, saturated at the ends of the range.
inline int64_t to_i64_saturating(nb::handle h) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return v;
}

inline nb::object int_from_i128(i128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return nb::steal(PyLong_FromLongLong((long long)v));
    const bool negative = v < 0;
    u128 m = negative ? u128(0) - u128(v) : u128(v);
    nb::object hi = nb::steal(PyLong_FromUnsignedLongLong((unsigned long long)(m >> 64)));
    nb::object lo = nb::steal(PyLong_FromUnsignedLongLong((unsigned long long)m));
    nb::object shift = nb::steal(PyLong_FromLong(64));
    nb::object r = nb::steal(PyNumber_Lshift(hi.ptr(), shift.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    r = nb::steal(PyNumber_Or(r.ptr(), lo.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    if (negative) {
        r = nb::steal(PyNumber_Negative(r.ptr()));
        if (!r.is_valid()) throw nb::python_error();
    }
    return r;
}

// A Python int as a 128-bit value; OverflowError beyond +-2**126.
inline i128 int_to_i128(nb::handle h) {
    if (!PyLong_Check(h.ptr())) throw nb::type_error("an integer is required");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) return v;
    nb::object shift = nb::steal(PyLong_FromLong(64));
    nb::object hi = nb::steal(PyNumber_Rshift(h.ptr(), shift.ptr()));
    if (!hi.is_valid()) throw nb::python_error();
    long long hv = PyLong_AsLongLongAndOverflow(hi.ptr(), &overflow);
    if (overflow || (hv == -1 && PyErr_Occurred()) || hv >= (1LL << 62) || hv < -(1LL << 62)) {
        PyErr_SetString(PyExc_OverflowError, "integer too large");
        throw nb::python_error();
    }
    nb::object mask = nb::steal(PyLong_FromUnsignedLongLong(~0ull));
    nb::object lo = nb::steal(PyNumber_And(h.ptr(), mask.ptr()));
    if (!lo.is_valid()) throw nb::python_error();
    unsigned long long lv = PyLong_AsUnsignedLongLong(lo.ptr());
    return (i128(hv) << 64) | i128(lv);
}

}  // namespace zarn::py
