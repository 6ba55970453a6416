// The bindings' state of threads, one for the whole process (thread_state.hpp).
#include "thread_state.hpp"

#include <array>
#include <cstring>
#include <new>
#include <utility>

#if defined(__GLIBC__)
#include <pthread.h>
// glibc's cleanup handlers of the old kind: glibc's unwind of a thread calls
// each handler whose buffer lies outside the frames unwound so far; one on
// the heap counts as outside from the first frame on. Exported by glibc, no
// longer declared for C++.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *, void (*)(void *), void *) noexcept;
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *, int) noexcept;
#endif

namespace zarn::py {

// Made as the library loads (before any module that uses it), never freed.
SharedThreads *const shared_state = new SharedThreads();
SharedThreads &shared_threads() { return *shared_state; }

namespace {

void (*park_handler)(void *) = nullptr;

// Whether the running thread entered the package: the one check a guarded
// call makes, so a flag apart that needs no construction (reading it is a
// load, not a call).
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
        shared_threads().entered.fetch_sub(1);
    }
};
thread_local PerThread per_thread;

// The running thread's first entry: from here on glibc's unwind of the
// thread calls the park handler first.
[[gnu::noinline]] void enter_first() noexcept {
    PerThread &t = per_thread;
    entered_here = true;
    shared_threads().entered.fetch_add(1);
#if defined(__GLIBC__)
    if (!park_handler) return;
    t.park = new (std::nothrow) _pthread_cleanup_buffer();
    if (t.park) _pthread_cleanup_push(t.park, park_handler, nullptr);
#else
    (void)t;
#endif
}

// The bound functions' calls, each first entering the package, then calling
// the function as nanobind made it (one of a few calls per module's copy of
// nanobind). Written at imports, with the GIL held; read by calls, which
// hold it too.
constexpr size_t kGuards = 128;
std::array<vectorcallfunc, kGuards> originals{};
size_t originals_used = 0;

template <size_t I>
PyObject *guarded(PyObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (!entered_here) [[unlikely]]
        enter_first();
    return originals[I](f, args, nargsf, kwnames);
}
template <size_t... I>
constexpr std::array<vectorcallfunc, kGuards> make_guards(std::index_sequence<I...>) {
    return {&guarded<I>...};
}
constexpr std::array<vectorcallfunc, kGuards> guards = make_guards(std::make_index_sequence<kGuards>());

bool is_nanobind_function(PyObject *o) {
    const char *name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "nanobind.nb_func") == 0 || std::strcmp(name, "nanobind.nb_method") == 0;
}

// A class of the package: one that nanobind made (its metaclass is
// nanobind's, named nb_type), or any other whose module is one of the
// package's (the point classes, the converter's option classes).
bool is_package_type(PyObject *o) {
    if (!PyType_Check(o)) return false;
    const char *meta = Py_TYPE(o)->tp_name;
    if (std::strncmp(meta, "nb_type", 7) == 0 || std::strncmp(meta, "nanobind.nb_type", 16) == 0) return true;
    PyObject *module = PyObject_GetAttrString(o, "__module__");
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const char *name = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    if (!name) PyErr_Clear();
    const bool ours = name && std::strncmp(name, "zarn_data_access", 16) == 0 && (name[16] == '.' || !name[16]);
    Py_DECREF(module);
    return ours;
}

// A nanobind function keeps its call (vectorcall) in the object, where its
// type's vectorcall offset says.
vectorcallfunc *vectorcall_of(PyObject *f) {
    PyTypeObject *type = Py_TYPE(f);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0) return nullptr;
    return reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(f) + type->tp_vectorcall_offset);
}

bool guard_function(PyObject *f) {
    vectorcallfunc *call = vectorcall_of(f);
    if (!call || !*call) return true;
    for (size_t i = 0; i < originals_used; ++i)
        if (guards[i] == *call) return true;
    size_t i = 0;
    while (i < originals_used && originals[i] != *call) ++i;
    if (i == originals_used) {
        if (originals_used == kGuards) {
            PyErr_SetString(PyExc_RuntimeError, "zarn_data_access: too many kinds of bound calls to guard");
            return false;
        }
        originals[originals_used++] = *call;
    }
    *call = guards[i];
    return true;
}

bool guard_value(PyObject *value, int depth);

// Every value of a mapping (a module's or a class's namespace).
bool guard_values(PyObject *mapping, int depth) {
    PyObject *values = PyMapping_Values(mapping);
    if (!values) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(values); ++i) ok = guard_value(PyList_GET_ITEM(values, i), depth);
    Py_DECREF(values);
    return ok;
}

// The function that `holder` holds as `name` (a property's accessor, a
// classmethod's function), when it is a nanobind one.
bool guard_held(PyObject *holder, const char *name) {
    PyObject *f = PyObject_GetAttrString(holder, name);
    if (!f) return false;
    const bool ok = !is_nanobind_function(f) || guard_function(f);
    Py_DECREF(f);
    return ok;
}

bool guard_value(PyObject *value, int depth) {
    if (is_nanobind_function(value)) return guard_function(value);
    if (PyObject_TypeCheck(value, &PyProperty_Type))
        return guard_held(value, "fget") && guard_held(value, "fset") && guard_held(value, "fdel");
    if (PyObject_TypeCheck(value, &PyClassMethod_Type) || PyObject_TypeCheck(value, &PyStaticMethod_Type))
        return guard_held(value, "__func__");
    if (depth < 4 && is_package_type(value)) {
        PyObject *namespace_ = PyObject_GetAttrString(value, "__dict__");
        if (!namespace_) return false;
        const bool ok = guard_values(namespace_, depth + 1);
        Py_DECREF(namespace_);
        return ok;
    }
    return true;
}

}  // namespace

ThreadState &this_thread_state() { return per_thread.state; }

void set_park_handler(void (*handler)(void *)) noexcept { park_handler = handler; }

void enter_package() noexcept {
    if (!entered_here) [[unlikely]]
        enter_first();
}

bool entered_package() noexcept { return entered_here; }

bool guard_calls(PyObject *o) {
    if (!PyModule_Check(o)) return guard_value(o, 0);
    PyObject *namespace_ = PyModule_GetDict(o);  // borrowed
    return namespace_ && guard_values(namespace_, 0);
}

bool call_guarded(PyObject *f) {
    if (!is_nanobind_function(f)) return false;
    const vectorcallfunc call = *vectorcall_of(f);
    for (size_t i = 0; i < originals_used; ++i)
        if (guards[i] == call) return true;
    return false;
}

}  // namespace zarn::py
