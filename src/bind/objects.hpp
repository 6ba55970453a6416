// C++ objects as Python objects: making an instance of a registered class
// without running Python code, taking the C++ object of a Python one, and
// what every class holding Python objects shares: the garbage-collector
// support, and freeing in turn (threading/freeing.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "threading/freeing.hpp"

namespace zarn::py {

namespace nb = nanobind;

// ---------------------------------------------------------------- instances

// A new Python instance of `cls` (the registered class of T or a class
// derived from it), its C++ object made from `args`, without running Python
// code (the classes refuse construction from Python).
template <typename T, typename... Args>
nb::object new_instance_of(nb::handle cls, Args &&...args) {
    nb::object obj = nb::inst_alloc(cls);
    new (nb::inst_ptr<T>(obj)) T(std::forward<Args>(args)...);
    nb::inst_mark_ready(obj);
    return obj;
}

// A new Python instance of the registered class of T.
template <typename T, typename... Args>
nb::object new_instance(Args &&...args) {
    nb::handle type = registered_type<T>();
    if (!type.is_valid()) throw nb::type_error("zarn_data_access._internal record types are not loaded");
    return new_instance_of<T>(type, std::forward<Args>(args)...);
}

// The class factories (`__create_instance`): a new object of T's class,
// its C++ object made from `args`, which `make` then sets up (fills,
// reads); a failure drops it.
template <typename T, typename Make, typename... Args>
nb::object create(Make &&make, Args &&...args) {
    nb::object obj = new_instance<T>(std::forward<Args>(args)...);
    make(*nb::inst_ptr<T>(obj));
    return obj;
}

template <typename T>
nb::object create() {
    return new_instance<T>();
}

// The same for a factory that makes an object of the class it is called on
// (a classmethod): `cls` is T's class or a subclass of it, else TypeError.
template <typename T, typename Make>
nb::object create_of(nb::handle cls, Make &&make) {
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype((PyTypeObject *)cls.ptr(), (PyTypeObject *)nb::type<T>().ptr()))
        throw nb::type_error("the factory makes objects of its own class only");
    nb::object obj = new_instance_of<T>(cls);
    make(*nb::inst_ptr<T>(obj));
    return obj;
}

// The C++ object of `h` when it is a T, else null.
template <typename T>
T *as(nb::handle h) {
    if (!h.is_valid() || !nb::isinstance<T>(h)) return nullptr;
    if (!nb::inst_ready(h)) return nullptr;
    return nb::inst_ptr<T>(h);
}

// The C++ object of `h` when it is exactly a T (no subclass), else null.
template <typename T>
T *exactly(nb::handle h) {
    nb::handle type = registered_type<T>();
    if (!h.is_valid() || !type.is_valid() || (PyObject *)Py_TYPE(h.ptr()) != type.ptr()) return nullptr;
    if (!nb::inst_ready(h)) return nullptr;
    return nb::inst_ptr<T>(h);
}

// A private field of `h`, which the modules pass each other under its
// class-qualified `name`: from the C++ object when `h` is exactly a T (the
// field is then T's own property, which runs no Python code and answers what
// `native` answers), else looked up by name as the interpreter would.
template <typename T, typename Native>
nb::object private_field(nb::handle h, const char *name, Native &&native) {
    if (T *o = exactly<T>(h)) return native(*o);
    return nb::getattr(h, name);
}

inline nb::object or_none(const nb::object &o) { return o.is_valid() ? o : nb::none(); }

// The collector may clear an object whose cycle it frees while finalisers
// of that cycle still reach it. A class whose public members cannot answer
// once its fields are gone says when it is cleared (`cleared()`) and what it
// is (`kName`); its members take the object through ready(), which then
// fails with TypeError "the <name> has been cleared".
template <typename T>
T &ready(T &o) {
    if (o.cleared()) throw nb::type_error((std::string("the ") + T::kName + " has been cleared").c_str());
    return o;
}

// ---------------------------------------------------------------- garbage collection

// A C++ object's traverse and clear over the Python objects it holds.
template <typename... Objects>
int visit_objects(visitproc visit, void *arg, const Objects &...objects) {
    int r = 0;
    ((r = r != 0 || !objects.ptr() ? r : visit(objects.ptr(), arg)), ...);
    return r;
}

template <typename... Objects>
void reset_objects(Objects &...objects) {
    (objects.reset(), ...);
}

// Garbage-collector support for the classes: the objects they hold may be
// anything a caller put into a list or dictionary, cycles included. T
// visits and drops them in traverse() and clear(), or a specialization of
// Gc<T> does for a type that is not the bindings' own (the core's reader).
// When the collector clears, and why no call meets a cleared object: see
// threading.hpp.
template <typename T>
struct Gc {
    static int traverse(const T &o, visitproc visit, void *arg) { return o.traverse(visit, arg); }
    static void clear(T &o) { o.clear(); }
};

template <typename T>
int record_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return Gc<T>::traverse(*nb::inst_ptr<T>(self), visit, arg);
}

// What a clear drops may be a caller's object that no finaliser ran for
// before the collection cleared (one the collector does not track), whose
// finaliser then runs on the collecting thread: it enters the package first
// (the exit's rule in threading.hpp).
template <typename T>
int record_clear(PyObject *self) {
    enter_package();
    or_unraisable("clearing a Zarn object", [&] {
        if (nb::inst_ready(self)) Gc<T>::clear(*nb::inst_ptr<T>(self));
    });
    return 0;
}

template <typename T>
inline PyType_Slot gc_slots[] = {
    {Py_tp_traverse, (void *)record_traverse<T>}, {Py_tp_clear, (void *)record_clear<T>}, {0, nullptr}};

// ---------------------------------------------------------------- classes

// A record class: garbage-collected, and refusing construction from Python
// (objects come from the class factories); `doc` is its docstring, if any.
template <typename T>
nb::class_<T> record_class(nb::module_ &m, const char *name, const char *doc = nullptr) {
    nb::class_<T> cls = doc ? nb::class_<T>(m, name, doc, nb::type_slots(gc_slots<T>))
                            : nb::class_<T>(m, name, nb::type_slots(gc_slots<T>));
    cls.def("__init__", [](T *) { throw Misuse("Inaccessible due to protection level"); });
    free_nested_in_turn(cls);
    return cls;
}

}  // namespace zarn::py
