// What the sources of the bindings' runtime of threads (libzarn_threads)
// share: entry.cpp (each thread's entry into the package), process.cpp (the
// set-up, the GIL, the exit and fork), collector.cpp (the collector's pauses
// and the drops put off) and locks.cpp (the ThreadLocks). The modules see
// thread_state.hpp only; threading.hpp states the rule these serve.
#pragma once

#include <atomic>
#include <mutex>

#include "threading/thread_state.hpp"

namespace zarn::py {

// The threads that pause the cyclic garbage collector (each one's record),
// how many of them pause now, and the caller's own setting of the collector
// kept while any does. Used with the GIL held.
struct CollectorPauses {
    CollectorPauseRecord *records = nullptr;
    size_t pausing = 0;
    bool was_enabled = false;
    // Where the interpreter starts a collection that was due even with the
    // collector disabled (CPython 3.12.0 to 3.12.2): gc.get_threshold and
    // gc.set_threshold, the thresholds that nothing reaches, and the caller's
    // own thresholds kept while any thread pauses. Null elsewhere.
    PyObject *get_threshold = nullptr, *set_threshold = nullptr, *unreached = nullptr, *thresholds = nullptr;
};

// What the threads of every module share. Made as the library loads (before
// any module that uses it) and never freed: threads parked at exit may still
// see it while the process ends.
struct SharedThreads {
    std::mutex registry;  // guards `locks` and each lock's place in it
    ThreadLock *locks = nullptr;
    // The identity (PyThread_get_thread_ident) of the interpreter's main
    // thread, learned at the first import and taken over by the forking
    // thread in a child; and of the thread that finalizes the interpreter,
    // once the package has seen it do so (0 before).
    std::atomic<unsigned long> main_thread{0};
    std::atomic<unsigned long> finalizing_thread{0};
    // Whether the atexit handlers have begun to run.
    std::atomic<bool> exit_began{false};
    // Threads alive that entered the package (parked ones stay counted).
    std::atomic<size_t> entered{0};
    // A forked child whose parent ran other threads: the objects their
    // frames held stay alive in the child for good.
    bool forked_beside_others = false;
    bool set_up = false;           // under the GIL
    bool unwinds_at_exit = false;  // set up before any thread enters the package
    CollectorPauses collector;     // under the GIL
};
SharedThreads &shared();

// ---------------------------------------------------------------- entry.cpp

// Whether the running thread entered the package.
bool entered_package_here() noexcept;

// ---------------------------------------------------------------- process.cpp

// The interpreter finalizes, or is finalized.
bool interpreter_ending() noexcept;
// Whether the running thread finalizes the interpreter, asked while it does.
bool is_finalizing_thread() noexcept;
// The running thread finalizes the interpreter: no other thread takes the
// GIL again.
inline bool finalizing_here() noexcept { return interpreter_ending() && is_finalizing_thread(); }
// Whether the running thread is one that the interpreter would end on
// taking the GIL: it finalizes, and this is not the thread finalizing it.
bool must_park() noexcept;
#if defined(__GLIBC__)
// glibc's cleanup handler of a thread that entered the package, where the
// exit unwinds the threads it ends.
void park_unwound_thread(void *) noexcept;
#endif

// ---------------------------------------------------------------- collector.cpp

// In a child forked while other threads paused the collector: only this
// thread's pauses stay in force.
void collector_after_fork_in_child();
// Where the running interpreter needs it (CPython 3.12.0 to 3.12.2), what
// raising the collector's thresholds takes, made into `c`; false with a
// Python error set. drop_thresholds drops it.
bool make_thresholds(CollectorPauses &c);
void drop_thresholds(CollectorPauses &c);

// ---------------------------------------------------------------- locks.cpp

// Whether the running thread waits for a ThreadLock's turn: glibc's
// cancellation of that wait takes the lock's internal mutex back before the
// cleanup handlers run, and only the unwind of the wait's frames gives it
// up again.
extern thread_local bool waiting_for_lock;

// Why a lock is lost, as its message says.
inline constexpr const char *kLostAtFork =
    "was in use by another thread when the process forked, and that thread does not run in this process";
inline constexpr const char *kLostAtExit = "was in use by a thread stopped at interpreter exit";

// Marks every lock that the running thread holds lost, for `why` (it is
// being parked).
void lose_locks_held_here(const char *why) noexcept;
// Around fork(): the registry's mutex and every lock's internal mutex are
// taken before it and given back after it; in the child a lock that another
// thread held is lost.
void locks_before_fork();
void locks_after_fork_in_parent();
void locks_after_fork_in_child();

}  // namespace zarn::py
