// Threads: long native work runs without the interpreter's lock (the GIL),
// and each file's reader has a lock of its own (ReaderLock) that serialises
// the calls using it; each WbnConverter has one too (its StateLock, a
// ThreadLock). The one rule for the native state that threads share:
//
// - A reader (its window, position, decompressed segment, spare memory) and
//   its StreamSource are used only by the thread that holds the reader's
//   lock. A call takes it through a ReaderUse, with the GIL held, and keeps
//   it to its end; a walk keeps it while it runs without the GIL. Closing
//   the file is such a use for the source's own descriptor: close() marks
//   the source closing (an atomic flag, which the lock's holder reads at
//   each read and touch and then gives the descriptor up itself) and takes
//   the lock to close it, but not while the interpreter finalizes nor on a
//   thread that holds another reader's lock.
// - The native spectrum table of an analysis (NativeSpectra) and what a walk
//   reads of a made spectrum (its description's record and acquisition
//   condition, its SpectrumIndex position) are written only by a thread
//   that holds both the GIL and the lock of the table's reader (the reader
//   whose file the table was read from; a spectrum's description knows it).
//   A thread that holds either one may read them: a walk reads them without
//   the GIL under the lock, and with the GIL while its lock is suspended.
// - Without the GIL runs only code that touches no Python object: the
//   decompression of large segments, and the walks over the spectra. They
//   reach Python only through `with_gil`, and their reads of the reader's
//   own file need no GIL at all (positioned reads on a descriptor of the
//   reader's own, StreamSource).
// - The collector clears (tp_clear) an object only when nothing outside its
//   cycle holds it, and every call keeps what it uses alive (a ReaderUse its
//   reader object, a walk the object it was called on), so a clear, which
//   runs with the GIL, never drops what a call on another thread uses.
//   What uses a cleared object later (a native destructor in its cycle)
//   fails cleanly: a reader raises TypeError, a range answers as one of
//   None bounds, the other classes fail through ready().
// - Caller code (a range subclass's bounds or contains_value, a
//   condition's __eq__ or __hash__, a Python signal handler run at the
//   core's interruption points, anything else a walk asks through
//   `with_gil`) never runs with a reader lock held: `with_gil` first
//   suspends every reader lock the thread holds, at every depth, and takes
//   them back afterwards, in a fixed order and waiting without the GIL. The
//   walk then finds the reader as other threads left it, so it seats the
//   reader again before it reads (each spectrum is sought anew), and copes
//   with a file closed meanwhile (the closed stream's own error) and with
//   an analysis cleared meanwhile (it holds the table it started with).
//   A caller's bound that a decoder asks point by point (an extraction's
//   m/z bounds) is such code too: the decoder decodes bytes of its own and
//   seats the reader again after it. One exception runs caller code under
//   the lock, as the reader stands mid-way through loading a window then: a
//   caller's own file-like object (any stream but the interpreter's
//   buffered file over a regular file) is read under it.
// - Caller code that no call asks for runs without a reader lock too: a
//   thread holding one with the GIL pauses the garbage collector (whose
//   collections run finalisers and gc.callbacks), and an object that may
//   be a caller's, let go of under a lock, is dropped once the thread holds
//   none (drop_unlocked). What a call asks of a caller's object (a stand-in
//   record's private field) it asks before it takes the lock.
// - A thread that waits for a reader lock never holds the GIL, so the
//   holder, which may need the GIL to go on, never waits for a waiter; on
//   the main thread it answers pending signals meanwhile, as long as it
//   holds no other reader lock (ThreadLock says how the lock's turns go).
//   Where one thread needs two readers' locks at once (reading into a
//   spectrum description through one reader when the description belongs
//   to another's table) it takes them in address order.
// - A converter's run state is used only by the thread that holds its
//   lock (StateLock). Unlike a reader's, it is held while caller code runs
//   (a field's setattr, the pool's factory and submit, which may call the
//   same converter again on the same thread: the lock is recursive), and it
//   is never suspended; a thread waits for it without the GIL, like a
//   reader lock. A thread holding it may take a reader lock (caller code
//   reading a file), never the other way round but through a caller's own
//   file-like object, which must then not use the converter. The programs
//   the runs have started are listed apart as well (under a mutex never held
//   while Python code runs), so that the exit ends them without that lock.
// - A value made once and kept (an imported class, an enumeration member) is
//   made by the module's initialiser or on first use by a Kept (once.hpp),
//   which no thread waits for; never by a static whose initialiser runs
//   Python code, which may give the GIL up while another thread waits for
//   the static's guard with the GIL held (tests/package/test_once.py).
// - Every GIL release and every retake goes through this file (GilReleased,
//   GilTaken), and every thread that enters the package is known to have done
//   so: every bound function, of the modules and their classes (guard_calls at
//   each import) or made after import (guarded_function), marks its thread
//   before it runs, and so does the drop of an object that may hold a caller's
//   (dealloc_in_turn, a point's field: a finaliser may run). The exit stops no
//   thread: while the atexit handlers run, every thread runs as it did. Once
//   the interpreter finalizes, a thread other than the finalizing one is parked
//   for good where it would take the GIL back: at the package's own retakes,
//   which check first, and wherever the interpreter itself ends it (CPython
//   3.11 to 3.13 end such a thread by unwinding it from its GIL wait; on glibc
//   a cleanup handler, registered when the thread first entered the package,
//   parks it before a single frame is unwound). A parked thread holds no GIL,
//   unwinds nothing (no destructor, no catch of the frames below runs) and
//   touches nothing again; every ThreadLock it holds is lost, and its pauses of
//   the collector end once the interpreter drops its state, before the exit's
//   collection. Until it parks, a thread running without the GIL goes on while
//   the interpreter finalizes: what its step uses is held by its own frames
//   (references that the interpreter never drops for a thread that does not
//   end) or never freed (SharedThreads, each thread's ThreadState).
// - Every ThreadLock is registered: fork handlers take each one's internal
//   mutex before fork(), and in the child a lock that another thread held
//   is lost. One place installs the exit's and the fork's handling for the
//   whole process (install_process_hooks). Taking a lost lock fails with
//   ZarnException (open the file again), and the guarded reader or
//   converter is not used again.
// - In test builds (ZARN_TESTING) the places that make or drop Python
//   objects on behalf of native work assert that the GIL is held
//   (`assert_gil`); the check is compiled out otherwise.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// glibc ends a thread (pthread_exit, as CPython 3.11 to 3.13 do at exit) by
// unwinding it with an exception of no C++ type: a catch (...) sees it as
// one whose std::current_exception() is empty.
#if defined(__GLIBC__) || defined(__GLIBCXX__)
#define ZARN_FORCED_UNWIND 1
#endif
#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include "format/errors.hpp"
#include "io/reader.hpp"
#include "thread_state.hpp"

namespace zarn::py {

namespace nb = nanobind;

// Whether this thread holds the GIL is asked of the interpreter: every
// extension module of the package has its own copy of these functions, and
// one module may release the GIL where another's code takes it back.

// In test builds: aborts, naming the place, when the GIL is not held.
#ifdef ZARN_TESTING
inline void assert_gil(const char *where) {
    if (PyGILState_Check()) return;
    std::fprintf(stderr, "zarn: %s without the GIL\n", where);
    std::abort();
}
#else
inline void assert_gil(const char *) {}
#endif

class ThreadLock;

// The locks of readers that the running thread holds (see LocksSuspended).
inline std::vector<void *> &held_reader_locks() { return this_thread_state().reader_locks; }

// The source, if any, whose stream touch the running thread has put off: it
// is made before the thread next runs code that may look at the stream.
inline ByteSource *&deferred_touch_source() { return this_thread_state().deferred_touch; }

// Makes the touch that the running thread put off, if any.
inline void flush_deferred_touch() {
    ByteSource *&source = deferred_touch_source();
    if (!source) return;
    ByteSource *s = source;
    source = nullptr;
    s->flush_touch();
}

inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The running thread is one that the interpreter would end on taking the
// GIL: it finalizes (or is finalized), and this is not the thread finalizing
// it (the one that ran the atexit handlers; the main thread if none did).
inline bool must_park() noexcept {
    if (!interpreter_finalizing() && Py_IsInitialized()) return false;
    const SharedThreads &s = shared_threads();
    const unsigned long exiting = s.exit_thread.load();
    return PyThread_get_thread_ident() != (exiting ? exiting : s.main_thread.load());
}

// Parks this thread for good, holding no GIL and touching nothing again:
// the locks it holds are marked lost first, so that other threads fail on
// them instead of waiting.
[[noreturn]] inline void park_thread() noexcept;

// Whether this thread holds the GIL. A thread that the interpreter would end
// is parked here instead: it holds no GIL then, and once the interpreter is
// finalized the interpreter would answer yes for every thread.
inline bool gil_held() noexcept {
    if (must_park()) park_thread();
    return PyGILState_Check() != 0;
}

// Takes the GIL back, with `acquire`, after native code. A thread that the
// interpreter would end is parked instead. Where glibc's cleanup handler is
// missing, a thread ended while it waits for the GIL (the interpreter then
// unwinds it) is parked where the unwind reaches here.
template <typename Acquire>
void take_gil_back(Acquire &&acquire) noexcept {
    if (must_park()) park_thread();
#ifdef ZARN_FORCED_UNWIND
    try {
        acquire();
    } catch (...) {
        park_thread();  // taking the GIL throws nothing else
    }
#else
    acquire();
#endif
}

// Runs f, which runs caller code with the GIL held: where glibc's cleanup
// handler is missing and the interpreter ends the thread meanwhile, the
// thread is parked here, without unwinding through the package's frames
// (whose cleanups need the GIL).
template <typename F>
decltype(auto) run_caller(F &&f) {
#ifdef ZARN_FORCED_UNWIND
    try {
        return std::forward<F>(f)();
    } catch (...) {
        if (!std::current_exception()) park_thread();
        throw;
    }
#else
    return std::forward<F>(f)();
#endif
}

inline void pause_collector(size_t depth = 1);
inline size_t end_collector_pause(size_t depth = 1, bool all = false);

// For its lifetime, this thread runs without the GIL. Its pauses of the
// collector (see "The collector under a reader lock") are lifted while it
// does, and in force again once it holds the GIL back: no other thread's
// code runs while a pause of this one is in force, and a thread parked on
// its way back holds none.
class GilReleased {
public:
    GilReleased() : paused_(end_collector_pause(0, true)) {
        enter_package();
        state_ = PyEval_SaveThread();
    }
    ~GilReleased() {
        take_gil_back([&] { PyEval_RestoreThread(state_); });
        if (paused_) pause_collector(paused_);
    }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

private:
    const size_t paused_;
    PyThreadState *state_ = nullptr;
};

// For its lifetime, this thread, which ran without the GIL, holds it.
class GilTaken {
public:
    GilTaken() {
        enter_package();
        take_gil_back([&] { state_ = PyGILState_Ensure(); });
    }
    ~GilTaken() { PyGILState_Release(state_); }
    GilTaken(const GilTaken &) = delete;
    GilTaken &operator=(const GilTaken &) = delete;

private:
    PyGILState_STATE state_{};
};

// ---------------------------------------------------------------- the collector under a reader lock

// A collection may start at any allocation of an object the collector
// tracks, and runs caller code: finalisers and gc.callbacks. A thread that
// holds a reader lock and the GIL (making a call's objects, reading the
// stream) pauses the collector, so that no such code runs under the lock,
// and lifts its pause wherever it gives the GIL up (GilReleased, and the
// interpreter's own file's system calls: StreamSource) and while caller
// code runs (with_gil), so that other threads and the caller's code collect
// meanwhile and never meet its pause. Pausing is process-wide (gc.disable):
// the first pause of any thread keeps the caller's own setting and disables
// the collector, the end of the last gives the setting back, so that pauses
// on several threads and a caller's gc.disable() made outside them end
// right. All of it runs with the GIL held, which guards the list of
// pausing threads. A thread that never runs Python code again (one parked
// at exit, or ended by the interpreter) holds no pause once the
// interpreter has dropped its state (see mark_pausing_thread).

// Thread `who`'s entry in the list of pausing threads, if any.
inline std::pair<std::thread::id, size_t> *collector_pause_of(CollectorPauses &c, std::thread::id who) {
    for (auto &t : c.threads)
        if (t.first == who) return &t;
    return nullptr;
}

inline void mark_pausing_thread();

// This thread pauses the collector `depth` times more.
inline void pause_collector(size_t depth) {
    CollectorPauses &c = shared_threads().collector;
    const std::thread::id me = std::this_thread::get_id();
    if (auto *t = collector_pause_of(c, me)) {
        t->second += depth;
        return;
    }
    mark_pausing_thread();
    if (c.threads.empty()) c.was_enabled = PyGC_Disable() == 1;
    c.threads.emplace_back(me, depth);
}

// Ends `depth` of thread `who`'s pauses (all of them with `all`); the
// number it ended. The last pause of the process to end gives the
// collector's setting back.
inline size_t end_collector_pause_of(std::thread::id who, size_t depth, bool all) {
    CollectorPauses &c = shared_threads().collector;
    auto *t = collector_pause_of(c, who);
    if (!t) return 0;
    if (!all && t->second > depth) {
        t->second -= depth;
        return depth;
    }
    const size_t ended = t->second;
    *t = c.threads.back();
    c.threads.pop_back();
    if (c.threads.empty() && c.was_enabled) PyGC_Enable();
    return ended;
}

// Ends `depth` of this thread's pauses (all of them with `all`).
inline size_t end_collector_pause(size_t depth, bool all) {
    return end_collector_pause_of(std::this_thread::get_id(), depth, all);
}

// For its lifetime, this thread pauses the collector (with the GIL held).
class CollectorPaused {
public:
    explicit CollectorPaused(bool pause = true) : paused_(pause) {
        if (paused_) pause_collector();
    }
    ~CollectorPaused() {
        if (paused_) end_collector_pause();
    }
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;

private:
    const bool paused_;
};

// For its lifetime, this thread's pauses are lifted (it runs caller code,
// or gives the GIL up), and they are in force again at its end.
class CollectorPauseLifted {
public:
    CollectorPauseLifted() : depth_(end_collector_pause(0, true)) {}
    ~CollectorPauseLifted() {
        if (depth_) pause_collector(depth_);
    }
    CollectorPauseLifted(const CollectorPauseLifted &) = delete;
    CollectorPauseLifted &operator=(const CollectorPauseLifted &) = delete;

private:
    const size_t depth_;
};

// Dropping the last reference to an object runs its finaliser, and what it
// holds may be a caller's object. Code holding a reader lock that lets go
// of an object that may be (or hold) a caller's puts the drop off to the
// end of the thread's last lock (ReaderUse's end): drop_unlocked.
inline void drop_unlocked(nb::object o) {
    assert_gil("dropping an object");
    if (!o.is_valid() || held_reader_locks().empty()) return;
    shared_threads().collector.dropped.emplace_back(std::this_thread::get_id(), o.release().ptr());
}

// Drops what this thread put off, once it holds no reader lock.
inline void drop_put_off() {
    auto &dropped = shared_threads().collector.dropped;
    if (dropped.empty() || !held_reader_locks().empty()) return;
    const std::thread::id me = std::this_thread::get_id();
    std::vector<nb::object> mine;
    for (size_t i = 0; i < dropped.size();) {
        if (dropped[i].first != me) {
            ++i;
            continue;
        }
        mine.push_back(nb::steal(dropped[i].second));
        dropped[i] = dropped.back();
        dropped.pop_back();
    }
}

// The key and capsule name of the mark a pausing thread leaves.
inline constexpr const char *kPauseMark = "zarn_data_access.collector_pauses";

// The end of a pausing thread's mark (with the GIL held): the pauses that
// thread still holds end.
inline void end_pauses_of_dropped_thread(PyObject *mark) {
    auto *who = static_cast<std::thread::id *>(PyCapsule_GetPointer(mark, kPauseMark));
    if (!who) return PyErr_Clear();
    end_collector_pause_of(*who, 0, true);
    delete who;
}

// Leaves, once per thread, a mark in its thread state's dictionary, which
// the interpreter drops with the thread's state: where the thread ends,
// and, for a thread still alive as the interpreter finalizes (which never
// runs Python code again: it is parked or ended where it would take the
// GIL back), on the finalizing thread before its last collections. So a
// thread that paused the collector and then gave the GIL up in caller code
// under a reader lock (a caller's own file-like object) leaves no pause in
// force through the exit. The error indicator is left as it was.
inline void mark_pausing_thread() {
    bool &marked = this_thread_state().collector_marked;
    if (marked) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *dict = PyThreadState_GetDict();  // borrowed
    auto *who = dict ? new (std::nothrow) std::thread::id(std::this_thread::get_id()) : nullptr;
    PyObject *mark = who ? PyCapsule_New(who, kPauseMark, &end_pauses_of_dropped_thread) : nullptr;
    if (!mark) delete who;
    marked = mark && PyDict_SetItemString(dict, kPauseMark, mark) == 0;
    Py_XDECREF(mark);
    PyErr_Restore(type, value, trace);
}

// In a child forked while other threads paused the collector or put drops
// off: only this thread runs there, so only its own pause stays in force,
// and what the others put off is never dropped (no Python code runs in a
// fork handler).
inline void collector_after_fork_in_child() {
    CollectorPauses &c = shared_threads().collector;
    const std::thread::id me = std::this_thread::get_id();
    auto others = [&](const auto &t) { return t.first != me; };
    c.dropped.erase(std::remove_if(c.dropped.begin(), c.dropped.end(), others), c.dropped.end());
    if (c.threads.empty()) return;
    c.threads.erase(std::remove_if(c.threads.begin(), c.threads.end(), others), c.threads.end());
    if (c.threads.empty() && c.was_enabled && PyGILState_Check()) PyGC_Enable();
}

// Runs f without the GIL (f touches no Python object but through
// `with_gil`). A failure thrown by f, a C++ exception or an nb::python_error
// made inside `with_gil`, reaches the caller with the GIL held again, to be
// translated as always.
template <typename F>
decltype(auto) without_gil(F &&f) {
    if (!gil_held()) return std::forward<F>(f)();
    const GilReleased released;
    return std::forward<F>(f)();
}

// On the thread that runs Python's signal handlers (the main one), runs the
// handlers of the signals pending, as caller code (with_gil: no reader lock
// held); a handler's exception (the KeyboardInterrupt of Ctrl-C) is thrown.
// Elsewhere it does nothing and takes no GIL.
inline void answer_pending_signals();

// A lock that the thread holding it may take again, and that another thread
// waits for without the GIL; it stays usable across a fork and the exit. A
// lock held by a thread that is gone (it ran at a fork, in the parent only,
// or it was parked at exit) is lost: taking it fails with a ZarnError that
// says so, and the object it guards is not used again.
// Threads take turns: a thread that gives the lock up while others wait for
// it takes it again only after one of them has had it. A holder that
// suspends it to answer pending signals (see LocksSuspended) keeps it
// reserved for kReserved: other threads take it in that time only once the
// holder has taken it back and given it up, so that a walk on the main
// thread, which answers signals every 100 ms, keeps its turn, while a
// signal handler that waits for another thread using the same lock lets
// that thread in after kReserved, and at once at the holder's next
// suspensions, until one is short again. A suspension for a callback
// reserves nothing: a callback that waits for another thread reading the
// same file must not pay kReserved each time.
// A thread waits for the lock in slices of kWaitSlice; on the main thread,
// when it holds no reader lock, pending signals are answered between them,
// and a handler's exception ends the wait with the lock not taken.
class ThreadLock {
public:
    // `what` names the guarded object in the lost lock's message; a
    // `suspendable` lock is one of the thread's reader locks (see
    // LocksSuspended).
    ThreadLock(const char *what, bool suspendable) : what_(what), suspendable_(suspendable) {
        SharedThreads &s = shared_threads();
        const std::lock_guard<std::mutex> guard(s.registry);
        next_ = s.locks;
        if (next_) next_->prev_ = this;
        s.locks = this;
    }
    ~ThreadLock() {
        SharedThreads &s = shared_threads();
        const std::lock_guard<std::mutex> guard(s.registry);
        (prev_ ? prev_->next_ : s.locks) = next_;
        if (next_) next_->prev_ = prev_;
    }
    ThreadLock(const ThreadLock &) = delete;
    ThreadLock &operator=(const ThreadLock &) = delete;

    void lock() {
        enter_package();
        take(1);
    }
    // Whether a thread holds the lock (the tests' probe of a thread inside a call).
    bool held() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return depth_ != 0 && !lost_;
    }
    bool lost() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return lost_ != nullptr;
    }
    void unlock() {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!mine()) return;
        if (--depth_ == 0) release_held();
    }

    // The fork handles every lock of the process.
    template <typename F>
    static void for_each(F &&f) {
        for (ThreadLock *l = shared_threads().locks; l; l = l->next_) f(*l);
    }
    // Marks the lock lost when this thread holds it (it is being parked).
    void lose_held(const char *why) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (mine() && !lost_) lost_ = why;
        free_.notify_all();
    }
    // Around fork(): the parent's lock is held by the forking thread; in the
    // child, a lock that another thread held is lost, and the condition
    // variable is made anew (its waiters do not exist there).
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child() {
        if (depth_ != 0 && owner_ != std::this_thread::get_id() && !lost_) lost_ = kLostAtFork;
        waiters_ = 0;
        barred_ = std::thread::id();
        new (&free_) std::condition_variable();
        mutex_.unlock();
    }

    static constexpr const char *kLostAtFork =
        "was in use by another thread when the process forked, and that thread does not run in this process";
    static constexpr const char *kLostAtExit = "was in use by a thread parked at interpreter exit";

    using Clock = std::chrono::steady_clock;
    // How long a suspended lock stays its holder's.
    static constexpr Clock::duration kReserved = std::chrono::milliseconds(30);
    // How often a waiting main thread answers pending signals.
    static constexpr Clock::duration kWaitSlice = std::chrono::milliseconds(100);

    // The threads waiting for the lock now (for the tests).
    size_t waiting() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return waiters_;
    }

protected:
    // Takes the lock at `depth`; `resuming`: takes back the lock this
    // thread suspended (its wait answers no signal: the thread may hold
    // other locks taken back before).
    void take(size_t depth, bool resuming = false) {
        const std::thread::id me = std::this_thread::get_id();
        {
            std::unique_lock<std::mutex> guard(mutex_);
            if (lost_) {
                guard.unlock();
                throw_lost();
            }
            if (depth_ != 0 && owner_ == me) {
                depth_ += depth;
                return;
            }
            const Clock::time_point now = Clock::now();
            if (resuming && suspender_ == me) slow_ = now - suspended_at_ >= kReserved ? me : std::thread::id();
            if (free_for(me, now)) return own(me, depth, resuming);
        }
        // A handler never runs with a reader lock held.
        const bool answer = !resuming && held_reader_locks().empty() &&
                            PyThread_get_thread_ident() == shared_threads().main_thread.load();
        const bool gil = gil_held();  // may park this thread: before it counts as a waiter
        {
            // Counted as a waiter before the GIL is given up: the holder, which
            // may be waiting for the GIL, cannot then give the lock up and take
            // it again unseen, as often as this thread is kept from running.
            const std::lock_guard<std::mutex> guard(mutex_);
            if (!lost_ && free_for(me, Clock::now())) return own(me, depth, resuming);
            ++waiters_;
        }
        bool counted = true;
        const struct Uncount {
            ThreadLock &lock;
            bool &counted;
            ~Uncount() {
                if (!counted) return;
                const std::lock_guard<std::mutex> guard(lock.mutex_);
                lock.leave_waiters();
            }
        } uncount{*this, counted};
        const auto wait = [&] {
            std::unique_lock<std::mutex> guard(mutex_);
            Clock::time_point answer_at = Clock::now() + kWaitSlice;
            for (;;) {
                const Clock::time_point now = Clock::now();
                if (lost_ || free_for(me, now)) break;
                if (answer && now >= answer_at) {
                    // No longer a waiter while the handlers run: one of them
                    // may wait for the thread that gave the lock up.
                    leave_waiters();
                    counted = false;
                    guard.unlock();
                    answer_pending_signals();
                    guard.lock();
                    ++waiters_;
                    counted = true;
                    answer_at = Clock::now() + kWaitSlice;
                    continue;
                }
                Clock::time_point until = answer ? answer_at : Clock::time_point::max();
                if (reserved_ != std::thread::id() && reserved_until_ > now) until = std::min(until, reserved_until_);
                if (until == Clock::time_point::max()) {
                    free_.wait(guard);
                } else {
                    free_.wait_until(guard, until);
                }
            }
            leave_waiters();
            counted = false;
            if (lost_) throw_lost();
            own(me, depth, resuming);
        };
        if (!gil) return wait();
        const GilReleased released;
        wait();
    }
    // Gives the lock up however deep this thread holds it, with `reserve`
    // reserved for it for kReserved unless its last suspension lasted
    // longer; the depth it had.
    size_t give_up(bool reserve) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!mine()) return 0;
        const size_t depth = depth_;
        depth_ = 0;
        suspender_ = owner_;
        suspended_at_ = Clock::now();
        if (reserve && owner_ != slow_) {
            reserved_ = owner_;
            reserved_until_ = suspended_at_ + kReserved;
        }
        release_held();
        return depth;
    }

private:
    bool mine() const { return depth_ != 0 && !lost_ && owner_ == std::this_thread::get_id(); }
    // Whether `me` may take the lock, which it does not hold.
    bool free_for(std::thread::id me, Clock::time_point now) const {
        if (depth_ != 0) return false;
        if (reserved_ != std::thread::id() && now < reserved_until_) return reserved_ == me;
        return barred_ != me;
    }
    // A reservation stays through its holder's own takes while suspended
    // (caller code reading the same file); it ends when the lock is taken
    // back or another thread takes it.
    void own(std::thread::id me, size_t depth, bool resuming) {
        owner_ = me;
        depth_ = depth;
        barred_ = std::thread::id();
        if (resuming || reserved_ != me) reserved_ = std::thread::id();
        held_list().push_back(this);
    }
    void leave_waiters() {
        if (--waiters_ == 0 && barred_ != std::thread::id()) {
            barred_ = std::thread::id();
            free_.notify_all();
        }
    }
    void release_held() {
        // Given up, not suspended, while others wait: one of them goes first.
        if (waiters_ != 0 && reserved_ != owner_) barred_ = owner_;
        owner_ = std::thread::id();
        std::vector<void *> &held_here = held_list();
        const auto it = std::find(held_here.begin(), held_here.end(), static_cast<void *>(this));
        if (it != held_here.end()) held_here.erase(it);
        free_.notify_all();
    }
    // The running thread's list of held locks this lock belongs in.
    std::vector<void *> &held_list() const {
        ThreadState &t = this_thread_state();
        return suspendable_ ? t.reader_locks : t.other_locks;
    }
    [[noreturn]] void throw_lost() const {
        throw ZarnError(std::string("this ") + what_ + " " + lost_ + ": " +
                        (suspendable_ ? "open the file again in this process" : "make a new one in this process"));
    }

    const char *const what_;
    const bool suspendable_;
    std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_;
    size_t depth_ = 0;
    const char *lost_ = nullptr;  // why the lock is lost, once it is
    size_t waiters_ = 0;
    std::thread::id barred_;    // gave the lock up while others waited
    std::thread::id reserved_;  // suspended it, until reserved_until_
    Clock::time_point reserved_until_{};
    std::thread::id suspender_;  // suspended it last, at suspended_at_
    Clock::time_point suspended_at_{};
    std::thread::id slow_;  // its last suspension outlasted kReserved
    ThreadLock *prev_ = nullptr, *next_ = nullptr;
};

// The lock of one reader. The thread that holds it may take it again
// (Python code it calls back may use the same reader); another thread waits
// for it without the GIL. The holder may suspend it, whatever its depth,
// and take it back at that depth.
class ReaderLock : public ThreadLock {
public:
    ReaderLock() : ThreadLock("file", true) {}
    // Gives the lock up however deep this thread holds it (reserved for a
    // while with `reserve`, see ThreadLock); the depth it had.
    size_t suspend(bool reserve) { return give_up(reserve); }
    // Takes it back at the depth that suspend() gave.
    void resume(size_t depth) {
        if (depth) take(depth, true);
    }
};

// The lock of one converter's run state. Recursive, like a reader's; held
// while caller code runs and never suspended, so it is not one of the
// thread's reader locks.
class ConverterLock : public ThreadLock {
public:
    ConverterLock() : ThreadLock("converter", /*suspendable=*/false) {}
};

inline void park_thread() noexcept {
    const ThreadState &t = this_thread_state();
    for (const std::vector<void *> *held : {&t.reader_locks, &t.other_locks})
        for (void *lock : *held) static_cast<ThreadLock *>(lock)->lose_held(ThreadLock::kLostAtExit);
    for (;;) {
#ifndef _WIN32
        ::pause();
#else
        std::this_thread::sleep_for(std::chrono::hours(24));
#endif
    }
}

// glibc's cleanup handler of a thread that entered the package: the
// interpreter ends the thread (a thread other than the finalizing one that
// takes the GIL while the interpreter finalizes) by unwinding it, and the
// handler parks it first. Any other unwind (pthread_exit called by other
// code) goes on as it would.
inline void park_unwound_thread(void *) noexcept {
    if (interpreter_finalizing()) park_thread();
}

#ifndef _WIN32
inline void locks_before_fork() {
    shared_threads().registry.lock();
    ThreadLock::for_each([](ThreadLock &l) { l.before_fork(); });
}
inline void locks_after_fork_in_parent() {
    ThreadLock::for_each([](ThreadLock &l) { l.after_fork_in_parent(); });
    shared_threads().registry.unlock();
}
// In the child only the forking thread runs, which is its main thread; it
// held the GIL at the fork.
inline void locks_after_fork_in_child() {
    SharedThreads &s = shared_threads();
    ThreadLock::for_each([](ThreadLock &l) { l.after_fork_in_child(); });
    collector_after_fork_in_child();
    s.main_thread.store(PyThread_get_thread_ident());
    s.entered.store(entered_package() ? 1 : 0);
    s.registry.unlock();
}
#endif

// The instances that a thread other than the exiting one holds in its
// frames (a parked thread, or one the interpreter ended, holds them for
// good), and whatever those frames reach (a function's module namespace, so
// the exiting script's globals too), stay alive to the end, and nanobind
// would report them as leaked, which they are not. So the report is off
// when any other thread is alive as the exit begins (the atexit hook below:
// a thread of another library that never used the package holds the
// script's globals as well), or, at the very end (after the interpreter is
// finalized, before nanobind counts the instances still alive), when a
// thread other than this one has entered the package. With no other
// thread, a report is a real leak and stays on.
inline void quiet_leak_report_of_other_threads() {
    if (shared_threads().entered.load() > (entered_package() ? 1u : 0u)) nb::set_leak_warnings(false);
}

// The atexit hook (with the GIL held): learns which thread runs the exit,
// and turns the leak report off when another thread is alive.
inline void exit_begins() {
    shared_threads().exit_thread.store(PyThread_get_thread_ident());
    PyThreadState *me = PyThreadState_Get();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)); t;
         t = PyThreadState_Next(t))
        if (t != me) return nb::set_leak_warnings(false);
}

// nb::cpp_function(args...) for a bound function made after import (a task
// handed to a pool, an exit hook): it enters the package first, as the
// modules' own functions do (guard_package_calls). Every bound function the
// package makes outside a module's namespace is made so.
template <typename... Args>
nb::object guarded_function(Args &&...args) {
    nb::object f = nb::cpp_function(std::forward<Args>(args)...);
    if (!guard_calls(f.ptr())) throw nb::python_error();
    return f;
}

// Installs, once per process (at a module's import, with the GIL held), the
// handling of the exit and of fork: the cleanup handler that parks a thread
// the interpreter ends, an atexit hook that learns which thread runs the
// exit and whether others are alive (it stops no thread), the leak report's
// last check, and the fork handlers of the locks.
inline void install_process_hooks() {
    SharedThreads &s = shared_threads();
    if (s.hooks_installed) return;
    s.main_thread.store(nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident")));
    set_park_handler(&park_unwound_thread);
    nb::module_::import_("atexit").attr("register")(guarded_function(&exit_begins));
    if (Py_AtExit(&quiet_leak_report_of_other_threads) != 0) nb::set_leak_warnings(false);
#ifndef _WIN32
    ::pthread_atfork(&locks_before_fork, &locks_after_fork_in_parent, &locks_after_fork_in_child);
#endif
    s.hooks_installed = true;
}

// Makes every bound function of the package's modules imported so far
// enter the package first (with the GIL held): each module does so at the
// start and at the end of its import.
inline void guard_package_calls() {
    const nb::list modules(nb::handle(PyImport_GetModuleDict()).attr("items")());
    for (nb::handle item : modules) {
        const nb::handle name = item[0], module = item[1];
        if (!PyUnicode_Check(name.ptr()) || !PyModule_Check(module.ptr())) continue;
        if (!nb::cast<bool>(name.attr("startswith")("zarn_data_access"))) continue;
        if (!guard_calls(module.ptr())) throw nb::python_error();
    }
}

// For its lifetime, this thread holds no reader lock: every one it holds is
// suspended, and taken back at the end in address order, so that threads
// taking several back never wait for each other in a cycle. A lock lost
// meanwhile (a fork in caller code) fails the end with its ZarnError, unless
// a failure is on its way already.
class LocksSuspended {
public:
    // `reserve`: the locks stay reserved for this thread for a while (to
    // answer signals, see ThreadLock).
    explicit LocksSuspended(bool reserve = false) {
        const std::vector<void *> &held = held_reader_locks();
        if (held.empty()) return;
        const std::vector<void *> locks = held;
        for (void *lock : locks) {
            ReaderLock *l = static_cast<ReaderLock *>(lock);
            saved_.emplace_back(l, l->suspend(reserve));
        }
        std::sort(saved_.begin(), saved_.end());
    }
    LocksSuspended(const LocksSuspended &) = delete;
    LocksSuspended &operator=(const LocksSuspended &) = delete;
    ~LocksSuspended() noexcept(false) {
        std::exception_ptr lost;
        for (const auto &[lock, depth] : saved_) {
            try {
                lock->resume(depth);
            } catch (const ZarnError &) {
                if (!lost) lost = std::current_exception();
            }
        }
        if (lost && std::uncaught_exceptions() == failures_) std::rethrow_exception(lost);
    }

private:
    std::vector<std::pair<ReaderLock *, size_t>> saved_;
    const int failures_ = std::uncaught_exceptions();
};

// Runs f with the GIL held, taken for the call when this thread runs
// without it; the reader's own stream reads take it so (the reader's lock
// stays held). Python code may look at the stream a walk read: it first
// stands where the walk's touches would have left it.
template <typename F>
decltype(auto) holding_gil(F &&f) {
    if (gil_held()) return run_caller(std::forward<F>(f));
    const GilTaken held;
    const CollectorPaused paused(!held_reader_locks().empty());
    return run_caller([&]() -> decltype(auto) {
        flush_deferred_touch();
        return std::forward<F>(f)();
    });
}

// Runs f, which may run caller code, with the GIL held and no reader lock:
// the locks this thread holds are suspended first and taken back (waiting
// without the GIL) once f is done. Python objects are made, read and dropped
// only inside such a call (or where the GIL was never released).
// The stream touch put off is made first, while the reader is still this
// thread's.
// `keep_turn`: the locks stay reserved for this thread for a while (see
// ThreadLock), as the signal hook asks.
template <typename F>
decltype(auto) with_gil(F &&f, bool keep_turn = false) {
    return holding_gil([&]() -> decltype(auto) {
        const CollectorPauseLifted lifted;
        const LocksSuspended suspended(keep_turn);
        return run_caller(std::forward<F>(f));
    });
}

inline void answer_pending_signals() {
    if (PyThread_get_thread_ident() != shared_threads().main_thread.load()) return;
    with_gil(
        [] {
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        },
        /*keep_turn=*/true);
}

}  // namespace zarn::py
