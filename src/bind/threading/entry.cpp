// Entering the package: each thread's mark and state, made at its first
// entry, and the guard that makes every call from Python into the package
// enter it first (runtime.hpp).
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "io/reader.hpp"
#include "threading/runtime.hpp"

#if defined(__GLIBC__)
// glibc's cleanup handlers of the old kind: glibc's unwind of a thread calls
// each handler whose buffer lies outside the frames unwound so far; one on
// the heap counts as outside from the first frame on. Exported by glibc, no
// longer declared for C++.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *, void (*)(void *), void *) noexcept;
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *, int) noexcept;
#endif

namespace zarn::py {

namespace {

// ---------------------------------------------------------------- each thread

// Whether the running thread entered the package: the one check a guarded
// call makes, so a flag apart that needs no construction (no wrapper call
// that initialises it first). Reading it still finds the thread's block of
// this library's thread-locals through a call (a TLS descriptor's, which
// keeps the registers, where CMakeLists.txt asks for it).
thread_local bool entered_here = false;

// The running thread's state and its handler's buffer, on the heap. A thread
// that ends as usual takes the handler off and frees it; a parked thread
// never ends.
struct PerThread {
    ThreadState state;
#if defined(__GLIBC__)
    _pthread_cleanup_buffer *park = nullptr;
#endif
    PerThread() = default;
    PerThread(const PerThread &) = delete;
    PerThread &operator=(const PerThread &) = delete;
    ~PerThread() {
        if (!entered_here) return;
#if defined(__GLIBC__)
        if (park) {
            _pthread_cleanup_pop(park, 0);
            delete park;
        }
#endif
        shared().entered.fetch_sub(1);
    }
};
thread_local PerThread per_thread;

// The running thread's first entry: from here on, where the interpreter
// unwinds the threads it ends at exit, glibc's unwind of the thread calls
// the park handler first (park_unwound_thread).
[[gnu::noinline]] void enter_first() noexcept {
    PerThread &t = per_thread;
    entered_here = true;
    shared().entered.fetch_add(1);
#if defined(__GLIBC__)
    if (!shared().unwinds_at_exit) return;
    t.park = new (std::nothrow) _pthread_cleanup_buffer();
    if (t.park) _pthread_cleanup_push(t.park, &park_unwound_thread, nullptr);
#else
    (void)t;
#endif
}

// ---------------------------------------------------------------- the guard of bound calls

// The calls from Python into the package, each first entering the package,
// then calling what nanobind or the package made: a bound function's call
// (its vectorcall, one of a few per module's copy of nanobind), a class's
// call (the class's vectorcall: nanobind's makes the instance before
// __init__ runs, and an allocation may start a collection, whose finalisers
// run on this thread) and a nanobind class's allocation (tp_new, which
// `cls.__new__` and the call of a subclass made in Python reach). One table
// of guards for each kind of call, the same for every slot of that kind.
// Written at imports, with the GIL held; read by calls, which hold it too.
constexpr size_t kGuards = 128;

template <typename F>
struct Originals {
    std::array<F, kGuards> calls{};
    size_t used = 0;
};
template <typename F>
Originals<F> originals;

template <typename F>
struct Guarded;
template <typename R, typename... A>
struct Guarded<R (*)(A...)> {
    template <size_t I>
    static R call(A... a) {
        if (!entered_here) [[unlikely]]
            enter_first();
        return originals<R (*)(A...)>.calls[I](a...);
    }
};
template <typename F, size_t... I>
constexpr std::array<F, kGuards> make_guards(std::index_sequence<I...>) {
    return {&Guarded<F>::template call<I>...};
}
template <typename F>
constexpr std::array<F, kGuards> guards = make_guards<F>(std::make_index_sequence<kGuards>());

template <typename F>
bool is_guard(F call) {
    for (size_t i = 0; i < originals<F>.used; ++i)
        if (guards<F>[i] == call) return true;
    return false;
}

// Puts the guard of the call in `slot` there, unless it is empty or
// guarded already.
template <typename F>
bool guard_slot(F *slot) {
    if (!*slot || is_guard(*slot)) return true;
    Originals<F> &o = originals<F>;
    size_t i = 0;
    while (i < o.used && o.calls[i] != *slot) ++i;
    if (i == o.used) {
        if (o.used == kGuards) {
            PyErr_SetString(PyExc_RuntimeError, "zarn_data_access: too many kinds of bound calls to guard");
            return false;
        }
        o.calls[o.used++] = *slot;
    }
    *slot = guards<F>[i];
    return true;
}

// A class's metaclass is nanobind's (of any library; named nb_type).
bool has_nanobind_metaclass(PyObject *o) {
    const char *meta = Py_TYPE(o)->tp_name;
    return std::strncmp(meta, "nb_type", 7) == 0 || std::strncmp(meta, "nanobind.nb_type", 16) == 0;
}

bool is_own_function(PyObject *o, const OwnKinds &own) {
    return Py_TYPE(o) == own.function || Py_TYPE(o) == own.method;
}

// A class of the package: its module is one of the package's, and, when
// nanobind made it, it is the package's own nanobind's (the point classes
// and the converter's option classes are made otherwise).
bool is_package_type(PyObject *o, const OwnKinds &own) {
    if (!PyType_Check(o)) return false;
    if (has_nanobind_metaclass(o) && !own.is_own_nanobind_class(o)) return false;
    PyObject *module = PyObject_GetAttrString(o, "__module__");
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const char *name = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    if (!name) PyErr_Clear();
    const bool ours = name && is_package_module_name(name);
    Py_DECREF(module);
    return ours;
}

// A callable object keeps its call (vectorcall) where its type's vectorcall
// offset says: a nanobind function in the object, a class in its type
// object (tp_vectorcall).
vectorcallfunc *vectorcall_of(PyObject *f) {
    PyTypeObject *type = Py_TYPE(f);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0) return nullptr;
    return reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(f) + type->tp_vectorcall_offset);
}

// Whether the class is a nanobind class that allocates its instances
// itself: the interpreter then gives it a `__new__` of its own that calls
// its tp_new (a subclass made in Python inherits it). The point classes'
// allocation enters the package itself where it may start a collection (a
// subclass's), and classes made in Python inherit their base's or run
// Python code.
bool nanobind_allocation(PyTypeObject *type) {
    if (!has_nanobind_metaclass(reinterpret_cast<PyObject *>(type))) return false;
    PyObject *new_ = type->tp_new && type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__new__") : nullptr;
    return new_ && PyCFunction_Check(new_) && PyCFunction_GET_SELF(new_) == reinterpret_cast<PyObject *>(type);
}

// A class's call and its nanobind allocation.
bool guard_class(PyObject *cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    vectorcallfunc *call = vectorcall_of(cls);
    if (call && !guard_slot(call)) return false;
    return !nanobind_allocation(type) || guard_slot(&type->tp_new);
}

bool guard_value(PyObject *value, const OwnKinds &own, int depth);

// Every value of a mapping (a module's or a class's namespace).
bool guard_values(PyObject *mapping, const OwnKinds &own, int depth) {
    PyObject *values = PyMapping_Values(mapping);
    if (!values) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(values); ++i)
        ok = guard_value(PyList_GET_ITEM(values, i), own, depth);
    Py_DECREF(values);
    return ok;
}

// The function that `holder` holds as `name` (a property's accessor, a
// classmethod's function), when it is one of the package's.
bool guard_held(PyObject *holder, const char *name, const OwnKinds &own) {
    PyObject *f = PyObject_GetAttrString(holder, name);
    if (!f) return false;
    const bool ok = !is_own_function(f, own) || guard_function(f);
    Py_DECREF(f);
    return ok;
}

bool guard_value(PyObject *value, const OwnKinds &own, int depth) {
    if (is_own_function(value, own)) return guard_function(value);
    if (PyObject_TypeCheck(value, &PyProperty_Type))
        return guard_held(value, "fget", own) && guard_held(value, "fset", own) && guard_held(value, "fdel", own);
    if (PyObject_TypeCheck(value, &PyClassMethod_Type) || PyObject_TypeCheck(value, &PyStaticMethod_Type))
        return guard_held(value, "__func__", own);
    if (is_package_type(value, own)) {
        if (!guard_class(value)) return false;
        if (depth >= 4) return true;
        PyObject *namespace_ = PyObject_GetAttrString(value, "__dict__");
        if (!namespace_) return false;
        const bool ok = guard_values(namespace_, own, depth + 1);
        Py_DECREF(namespace_);
        return ok;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the API

ThreadState &this_thread_state() { return per_thread.state; }

void flush_deferred_touch() {
    ByteSource *&source = deferred_touch_source();
    if (!source) return;
    ByteSource *s = source;
    source = nullptr;
    s->flush_touch();
}

void enter_package() noexcept {
    if (!entered_here) [[unlikely]]
        enter_first();
}

bool is_package_module_name(const char *name) noexcept {
    return std::strncmp(name, "zarn_data_access", 16) == 0 && (name[16] == '.' || name[16] == '\0');
}

bool guard_calls(PyObject *module, const OwnKinds &own) {
    PyObject *namespace_ = PyModule_GetDict(module);  // borrowed
    return namespace_ && guard_values(namespace_, own, 0);
}

bool guard_function(PyObject *f) {
    vectorcallfunc *call = vectorcall_of(f);
    return !call || guard_slot(call);
}

bool call_guarded(PyObject *o) {
    vectorcallfunc *call = vectorcall_of(o);
    if (!PyType_Check(o)) return call && *call && is_guard(*call);
    auto *type = reinterpret_cast<PyTypeObject *>(o);
    return (!call || !*call || is_guard(*call)) && (!nanobind_allocation(type) || is_guard(type->tp_new));
}

bool entered_package_here() noexcept { return entered_here; }

}  // namespace zarn::py
