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

// For as long as a module's body runs, a name the module lacks is answered
// by C code: the module's `__getattr__` raises AttributeError. CPython 3.13
// and later word a miss on a module whose import is under way by reading
// its `__spec__`'s `has_location`, a property written in Python, and nanobind
// looks up every name it registers before it adds it, clearing the miss: a
// signal handled in that property would be lost.
class QuietMisses {
public:
    explicit QuietMisses(PyObject *m) : dict_(PyModule_GetDict(m)) {
        static PyMethodDef def = {"__getattr__", &missing, METH_O, nullptr};
        nb::object name = nb::steal(PyModule_GetNameObject(m));
        if (!name.is_valid()) throw nb::python_error();
        nb::object getattr = nb::steal(PyCFunction_NewEx(&def, name.ptr(), nullptr));
        if (!getattr.is_valid() || PyDict_SetItemString(dict_, "__getattr__", getattr.ptr()) < 0)
            throw nb::python_error();
    }
    QuietMisses(const QuietMisses &) = delete;
    QuietMisses &operator=(const QuietMisses &) = delete;
    ~QuietMisses() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyDict_DelItemString(dict_, "__getattr__") < 0) PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }

private:
    static PyObject *missing(PyObject *module_name, PyObject *name) {
        PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", module_name, name);
        return nullptr;
    }
    PyObject *dict_;  // borrowed: the module outlives its body
};

// The shared table for the process, once the shared state's module has
// made it: found through the interpreter's own dictionary, which no change
// to sys.modules reaches. Null before.
inline SharedObjects *process_shared_objects() noexcept {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject *capsule = dict ? PyDict_GetItemString(dict, kSharedObjectsCapsule) : nullptr;  // borrowed
    if (!capsule || !PyCapsule_IsValid(capsule, kSharedObjectsCapsule)) return nullptr;
    return static_cast<SharedObjects *>(PyCapsule_GetPointer(capsule, kSharedObjectsCapsule));
}

// sys.modules[name], a new reference; null, with no error set, when absent.
// Read from the dictionary itself: PyImport_GetModule waits, giving the
// GIL up, for a module that another thread is importing.
inline PyObject *imported_module(PyObject *name) noexcept {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (!modules || !PyDict_Check(modules)) return nullptr;
    return Py_XNewRef(PyDict_GetItemWithError(modules, name));
}
inline PyObject *imported_module(const char *name) noexcept {
    PyObject *text = PyUnicode_FromString(name);
    if (!text) return nullptr;
    PyObject *module = imported_module(text);
    Py_DECREF(text);
    return module;
}

// Whether the package's Python modules in sys.modules are the ones whose
// objects the table holds (the exception types, the module defining the
// enumerations); -1 with the error set when sys.modules cannot be read.
// After the package was removed from sys.modules and imported again, they
// are new: the extension modules, made once, would raise and hand out the
// first ones' types, which the caller's `except` and comparisons miss.
inline int holds_imported_package_modules(const SharedObjects &s) noexcept {
    PyObject *exceptions = imported_module("zarn_data_access.exception");
    if (!exceptions) return PyErr_Occurred() ? -1 : 0;
    PyObject *type = PyObject_GetAttrString(exceptions, "ZarnException");
    Py_DECREF(exceptions);
    if (!type) return PyErr_ExceptionMatches(PyExc_AttributeError) ? (PyErr_Clear(), 0) : -1;
    const bool same = type == s.zarn_exception.peek();
    Py_DECREF(type);
    if (!same) return 0;
    PyObject *common = s.common_module.peek();
    if (!common) return 1;
    PyObject *imported = imported_module(kCommonModule);
    if (!imported) return PyErr_Occurred() ? -1 : 0;
    Py_DECREF(imported);
    return imported == common ? 1 : 0;
}

// The name of the module the caller imported: the outermost module of the
// package whose import is under way (sys.modules holds them in the order
// their imports began), else the name of `m`. Null, with the error set,
// when an interrupt arrives meanwhile.
inline nb::object imported_module_name(PyObject *m) noexcept {
    try {
        const nb::list modules(nb::handle(PyImport_GetModuleDict()).attr("items")());
        for (nb::handle item : modules) {
            const nb::handle name = item[0];
            const char *text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
            if (!text) {
                PyErr_Clear();
                continue;
            }
            if (!is_package_module_name(text)) continue;
            const nb::object found = nb::getattr(item[1], "__spec__", nb::none());
            if (nb::getattr(found, "_initializing", nb::none()).is(nb::handle(Py_True))) return nb::borrow(name);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {  // an interrupt reaches the importer
            e.restore();
            return nb::object();
        }
    } catch (...) {}
    return nb::steal(PyModule_GetNameObject(m));
}

// One extension module of the package for the process: the module object
// whose initialiser ran first, kept alive to the end (a nanobind function
// or class holds its module by a borrowed pointer, and a caller may keep
// those after dropping the module from sys.modules), and how far that
// initialiser got. Read and written with the GIL held, with no Python code
// run between a look and its change.
struct ProcessModule {
    enum class Stage : uint8_t {
        unmade,  // no initialiser has started, or one failed before adding anything
        making,  // the first initialiser runs (it may give the GIL up)
        made,
        broken,  // the first initialiser failed once it had added names
    };
    Stage stage = Stage::unmade;
    PyObject *module = nullptr;
    bool imported = false;  // the first module was the one sys.modules held
};

// Whether `m` is the module that sys.modules holds under its name: a module
// being imported, not one loaded by its path beside the import. -1 with
// the error set when sys.modules cannot be read.
inline int in_sys_modules(PyObject *m) noexcept {
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return -1;
    PyObject *imported = imported_module(name);
    Py_DECREF(name);
    const int result = imported == m ? 1 : PyErr_Occurred() ? -1 : 0;
    Py_XDECREF(imported);
    return result;
}

// Whether `m` is imported again in place of the extension's made module,
// which was imported and is no longer in sys.modules under its name: the
// import system drops a module whose import was interrupted after its
// initialiser returned (a signal handled there), and a caller may drop one.
inline int imported_again(const ProcessModule &pm, PyObject *m) noexcept {
    if (!pm.imported) return 0;
    PyObject *name = PyModule_GetNameObject(pm.module);
    PyObject *other = name ? PyModule_GetNameObject(m) : nullptr;
    const int differ = other ? PyUnicode_Compare(name, other) : -1;
    Py_XDECREF(name);
    Py_XDECREF(other);
    if (differ == -1 && PyErr_Occurred()) return -1;
    return differ == 0 ? in_sys_modules(m) : 0;
}

// Gives the module object `m` the names of the made module `first`: its
// functions, classes and values themselves (the import attributes `m`
// has of its own aside). C code only: no Python code runs once `m` holds
// a name.
inline int hand_out(PyObject *first, PyObject *m) noexcept {
    PyObject *from = PyModule_GetDict(first), *to = PyModule_GetDict(m);
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(from, &position, &key, &value)) {
        if (PyUnicode_Check(key)) {
            bool own = false;
            for (const char *name : {"__name__", "__loader__", "__package__", "__spec__", "__file__", "__cached__"})
                own = own || PyUnicode_CompareWithASCIIString(key, name) == 0;
            if (own) continue;
        }
        if (PyDict_SetItem(to, key, value) < 0) return -1;
    }
    return 0;
}

// Runs a module's initialiser `exec` on the module `m`, the first module
// object of its extension in the main interpreter: its classes and values
// are registered once for the process. The initialiser adds nothing to its
// module until its Python code (imports, lookups, calls into the
// enumerations) is done; from then on it runs C code only, so an
// interrupt (a signal handled at the next Python instruction) reaches it
// either before it has added anything, and the extension stays unmade for
// the next import to make, or after it has returned.
// Any later module object of the same extension:
// - imported under the first one's name once the first, which was
//   imported, is no longer in sys.modules (dropped by the import system
//   after an interrupt, or by the caller), gets the first one's names, and
//   the package reads on;
// - made beside the first (a load by its path, on this thread or another,
//   also while the first is made) fails with ImportError, and the first
//   reads on;
// - made after the package's Python modules were removed from sys.modules
//   and imported again fails with ImportError naming the module the caller
//   imported: the extension would hand out the first modules' exception
//   types and enumerations;
// - made after the first initialiser failed once it had added names fails
//   with ImportError: a second run would meet its registrations as
//   duplicates.
inline int exec_once(ProcessModule &pm, int (*exec)(PyObject *), PyObject *m) noexcept {
    if (refuse_other_interpreter()) return -1;
    if (const SharedObjects *s = process_shared_objects()) {
        const int current = holds_imported_package_modules(*s);
        if (current < 0) return -1;
        if (current == 0) {
            const nb::object name = imported_module_name(m);
            if (name.is_valid())
                PyErr_Format(PyExc_ImportError,
                             "cannot import %R: the package's modules were removed from sys.modules after they were "
                             "imported, and the package cannot be imported again in this process",
                             name.ptr());
            return -1;
        }
    }
    switch (pm.stage) {
        case ProcessModule::Stage::unmade:
            break;
        case ProcessModule::Stage::made: {
            const int again = imported_again(pm, m);
            if (again < 0) return -1;
            if (again) return hand_out(pm.module, m);
            [[fallthrough]];
        }
        case ProcessModule::Stage::making:
        case ProcessModule::Stage::broken:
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
    const int imported = in_sys_modules(m);
    if (imported < 0) return -1;
    PyObject *dict = PyModule_GetDict(m);
    const Py_ssize_t entries = PyDict_Size(dict);
    pm.stage = ProcessModule::Stage::making;
    pm.module = Py_NewRef(m);
    pm.imported = imported;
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
// shared support (init_module_support) and runs the module's body, with
// misses answered by C code (QuietMisses). The body runs all its Python code
// (imports, lookups, calls into the enumerations) before it adds anything
// to the module, so that a failure there (an interrupt) can be tried
// again; a failure reaches the importer as restore_initialisation_error
// words it.
#define ZARN_MODULE(name, variable)                                     \
    static void zarn_##name##_body(nanobind::module_);                  \
    static int zarn_##name##_exec(PyObject *m) {                        \
        if (!zarn::py::import_shared_state()) return -1;                \
        zarn::py::set_up_nanobind(m);                                   \
        try {                                                           \
            zarn::py::init_module_support();                            \
            const zarn::py::QuietMisses quiet(m);                       \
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
