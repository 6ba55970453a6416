// Freeing the package's objects: long chains of nested objects in turn,
// without deep C recursion, and each free entering the package first, since
// what an object holds may be a caller's object whose finaliser runs on the
// freeing thread (the exit's rule in threading.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "threading/thread_state.hpp"

namespace zarn::py {

namespace nb = nanobind;

// Freeing an object drops what it holds, which may be an object holding an
// object, and so on: past this depth of nested frees an object waits in a
// list that the outermost free empties, so that a long chain is freed
// without deep C recursion. Frees run with the GIL held; a thread that frees
// while another one's free is paused in Python code counts on from its depth
// and leaves what waits to that outermost free.
constexpr int kFreeDepth = 50;

struct Frees {
    int depth = 0;
    std::vector<std::pair<PyObject *, destructor>> waiting;
};
inline Frees frees;

// Frees `self` with `free`, or puts it aside past kFreeDepth. A collected
// object waits untracked, so that the collector never meets it.
inline void free_in_turn(PyObject *self, destructor free) {
    Frees &f = frees;
    if (f.depth >= kFreeDepth) {
        try {
            f.waiting.emplace_back(self, free);
            if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
            return;
        } catch (const std::bad_alloc &) {
            // No room to wait: freed at once.
        }
    }
    ++f.depth;
    free(self);
    if (f.depth == 1) {
        while (!f.waiting.empty()) {
            const auto [o, free_o] = f.waiting.back();
            f.waiting.pop_back();
            free_o(o);
        }
    }
    --f.depth;
}

// nanobind's own deallocation of the classes, the same for all of them.
inline destructor nanobind_dealloc = nullptr;

// What the object holds may be a caller's object, whose finaliser runs on
// whatever thread drops it: the thread enters the package first (see the
// exit in threading.hpp).
inline void dealloc_in_turn(PyObject *self) {
    enter_package();
    free_in_turn(self, nanobind_dealloc);
}

// Frees the objects of `cls` in turn, entering the package first. Every
// class that holds Python objects a caller may nest (a range whose bound is
// a range) or hand in (a stream, a pool) installs it.
inline void free_nested_in_turn(nb::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (type->tp_dealloc == dealloc_in_turn) return;
    if (!nanobind_dealloc) nanobind_dealloc = type->tp_dealloc;
    if (type->tp_dealloc != nanobind_dealloc) throw std::logic_error("a class is not freed by nanobind");
    type->tp_dealloc = dealloc_in_turn;
}

}  // namespace zarn::py
