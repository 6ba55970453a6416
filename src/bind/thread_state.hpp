// The bindings' state of threads, one for the whole process: every extension
// module of the package links the library built from thread_state.cpp
// (zarn_threads), so that a lock taken in one module is seen held in another
// and a thread is known to have entered the package whichever module it
// entered. No nanobind here: each module has its own copy of nanobind.
// threading.hpp says how the state is used.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zarn {
class ByteSource;
}

namespace zarn::py {

class ThreadLock;

// The threads that pause the cyclic garbage collector (see "The collector
// under a reader lock"), with how deep each pauses, and the caller's own
// setting of the collector kept while any does; the objects let go of
// under a reader lock, with their threads. Used with the GIL held.
struct CollectorPauses {
    std::vector<std::pair<std::thread::id, size_t>> threads;
    bool was_enabled = false;
    std::vector<std::pair<std::thread::id, PyObject *>> dropped;
};

// What the threads of every module share. Made at the first use and never
// freed: threads parked at exit may still see it while the process ends.
struct SharedThreads {
    std::mutex registry;  // guards `locks` and each lock's place in it
    ThreadLock *locks = nullptr;
    // The identity (PyThread_get_thread_ident) of the interpreter's main
    // thread, learned at the first import and taken over by the forking
    // thread in a child; and of the thread that ran the atexit handlers,
    // once one did (0 before): the one thread that finalizes the interpreter.
    std::atomic<unsigned long> main_thread{0};
    std::atomic<unsigned long> exit_thread{0};
    // Threads alive that entered the package (parked ones stay counted).
    std::atomic<size_t> entered{0};
    bool hooks_installed = false;  // under the GIL
    CollectorPauses collector;     // under the GIL
};
SharedThreads &shared_threads();

// What one thread holds: its reader locks (the ones LocksSuspended gives up
// around caller code), its other locks, the stream touch it put off, and
// whether it left its mark as a pausing thread (threading.hpp).
struct ThreadState {
    std::vector<void *> reader_locks;
    std::vector<void *> other_locks;
    ByteSource *deferred_touch = nullptr;
    bool collector_marked = false;
};
ThreadState &this_thread_state();

// The handler that parks a thread which the interpreter ends by unwinding
// it (threading.hpp); set once, before any thread enters the package.
void set_park_handler(void (*handler)(void *)) noexcept;
// Marks the running thread as one that entered the package, once: from then
// on until its ordinary end, glibc's unwind of the thread (pthread_exit)
// calls the park handler before it unwinds a single frame.
void enter_package() noexcept;
// Whether the running thread entered the package.
bool entered_package() noexcept;

// Makes every bound function that `o` is or holds enter the package first:
// of a module, its functions and classes; of a class of the package (one
// nanobind made, or any other whose module is the package's), its methods,
// constructors, operators, property accessors, classmethods and nested
// classes; a bound function made after import itself. A function already
// doing so is left as it is. False, with a Python error set, on a failure.
bool guard_calls(PyObject *o);
// Whether `f` is a bound function that enters the package first (the
// tests' check).
bool call_guarded(PyObject *f);

}  // namespace zarn::py
