// Values that a module makes once and keeps for the life of the
// interpreter (a class it imports, an enumeration's member).
//
// None of them is a function-local static with a dynamic initialiser: the
// initialiser runs under the static's guard, and Python code can give the
// GIL up (the interpreter's switch between threads, a collection that runs
// finalisers, an import waiting for another thread's), so a second thread
// that reaches the static meanwhile would wait for the guard with the GIL
// held, and the first would never get the GIL back. Each such value is made
// by the module's initialiser instead, or, where it cannot be (a value
// whose making a caller sees, or one that whichever module comes first
// enters into the shared table, shared_objects.hpp), it is a Kept: made on
// first use by every thread that finds it not made yet, and the first one
// stored is the one kept. No thread ever waits
// for another's making, so a thread stopped for good in the middle of it
// (at the interpreter's exit) holds no other thread up either.
//
// tests/package/test_once.py checks that no binding object file takes a
// static's guard.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>

namespace zarn::py {

namespace nb = nanobind;

// A Python object made on first use and kept (one reference, never dropped).
// Constant-initialised, so that a static one takes no guard. Used with the
// GIL held.
class Kept {
public:
    constexpr Kept() = default;

    // The kept object; the first call (or calls on several threads at once)
    // makes it with `make`, which returns an nb::object. A failure of `make`
    // keeps nothing, so that the next call tries again.
    template <typename Make>
    nb::handle get(Make &&make) {
        if (PyObject *kept = value_.load(std::memory_order_acquire)) return kept;
        nb::object made = make();
        PyObject *kept = nullptr;
        if (value_.compare_exchange_strong(kept, made.ptr(), std::memory_order_acq_rel)) return made.release();
        return kept;  // another thread stored its own first; `made` is dropped
    }

    // The kept object, or null while none is made; makes nothing.
    PyObject *peek() const noexcept { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<PyObject *> value_{nullptr};
};

// The registered class of T, looked up once. The lookup runs no Python
// code; a race only looks it up twice.
template <typename T>
nb::handle registered_type() {
    static nb::handle type;
    if (!type.is_valid()) type = nb::type<T>();
    return type;
}

}  // namespace zarn::py
