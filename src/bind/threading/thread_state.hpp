// The bindings' state of threads and the exit, one for the whole process:
// every extension module of the package links the library built from the
// sources beside this header (zarn_threads, runtime.hpp), so that a lock
// taken in one module is seen held in another, a thread is known to have
// entered the package whichever module it entered, and the collector's
// pauses are counted once.
// No nanobind here: each module has its own copy of nanobind, so failures
// leave this library as the core's error types (ZarnError) or as a result
// that says a Python error is set, never as nb::python_error. threading.hpp
// states the rule these serve and holds what needs nanobind or a template.
#pragma once

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// glibc ends a thread (pthread_exit) by unwinding it with an exception of no
// C++ type: a catch (...) sees it as one whose std::current_exception() is
// empty.
#if defined(__GLIBC__) || defined(__GLIBCXX__)
#define ZARN_FORCED_UNWIND 1
#endif

namespace zarn {
class ByteSource;
}

namespace zarn::py {

// ---------------------------------------------------------------- each thread

// A thread's pauses of the collector (collector.cpp).
struct CollectorPauseRecord {
    size_t depth = 0;
    CollectorPauseRecord *prev = nullptr, *next = nullptr;
};

// What one thread holds: its reader locks (the ones LocksSuspended gives up
// around caller code), its other locks, the stream touch it put off, its
// record as a pausing thread (made at its first pause), and the drops it
// put off with the room made for more (DropsPutOff).
struct ThreadState {
    std::vector<void *> reader_locks;
    std::vector<void *> other_locks;
    ByteSource *deferred_touch = nullptr;
    CollectorPauseRecord *pause = nullptr;
    std::vector<PyObject *> put_off;
    size_t put_off_room = 0;
};
ThreadState &this_thread_state();

// The locks of readers that the running thread holds (see LocksSuspended).
inline std::vector<void *> &held_reader_locks() { return this_thread_state().reader_locks; }

// The source, if any, whose stream touch the running thread has put off: it
// is made before the thread next runs code that may look at the stream.
inline ByteSource *&deferred_touch_source() { return this_thread_state().deferred_touch; }

// Makes the touch that the running thread put off, if any (with the GIL).
void flush_deferred_touch();

// Marks the running thread as one that entered the package, once: from then
// on until its ordinary end, where the interpreter ends threads at exit by
// unwinding them (pthread_exit), glibc's unwind of the thread parks it
// before it unwinds a single frame.
void enter_package() noexcept;

// What tells the package's own bound objects from another nanobind
// library's (whose types bear the same names): the type of its functions,
// of its methods, and the test of its classes' metaclass. The modules share
// one nanobind domain, so every module's copy of nanobind answers alike
// (threading.hpp, own_kinds).
struct OwnKinds {
    PyTypeObject *function = nullptr;
    PyTypeObject *method = nullptr;
    bool (*is_own_nanobind_class)(PyObject *) noexcept = nullptr;
};

// Whether `name` is the name of the package or of one of its modules
// (`zarn_data_access`, `zarn_data_access.*`; not another package's name that
// only begins so).
bool is_package_module_name(const char *name) noexcept;

// Makes every call into the package that the module `module` holds enter
// the package first: its bound functions, and of each class of the package
// (one of the package's own nanobind classes, or a class of another kind
// whose module is the package's) its call (which makes the instance before
// __init__ runs), a nanobind class's allocation (tp_new), its
// methods, constructors, operators, property accessors, classmethods and
// nested classes. What is another library's is left alone, and so is a call
// already guarded. False, with a Python error set, on a failure.
bool guard_calls(PyObject *module, const OwnKinds &own);
// Makes `f`, a bound function the package has just made, enter the package
// first. False, with a Python error set, on a failure.
bool guard_function(PyObject *f);
// Whether `o` enters the package first when called: a bound function, or a
// class whose call and nanobind allocation do (the tests' check).
bool call_guarded(PyObject *o);

// ---------------------------------------------------------------- the exit

// Sets up, once per process (at the first module's import, with the GIL
// held), the exit's and the fork's handling: which thread is the main one,
// what the running interpreter needs (the catch of a thread that it
// unwinds at exit where it does, the collector's thresholds where it
// collects despite gc.disable()), and the fork handlers of the locks. 1 the first time, 0 after, -1 with a Python error
// set. Threads that import modules at once may each run the Python code it takes; one sets the process up, and the mark
// is set before any Python code runs after its test.
int set_up_process();
// Whether the process is set up.
bool process_set_up() noexcept;

// Whether the interpreter finalizes (or is finalized).
bool interpreter_finalizing() noexcept;
// Parks this thread for good, holding no GIL and touching nothing again:
// the locks it holds are marked lost first, so that other threads fail on
// them instead of waiting.
[[noreturn]] void park_thread() noexcept;
// Whether this thread holds the GIL (of the main interpreter), as
// PyGILState_Check() answers before the process makes a sub-interpreter,
// and while the interpreter finalizes.
bool holds_gil() noexcept;
// Whether this thread holds the GIL; a thread that the interpreter would end
// is parked here instead.
bool gil_held_or_park() noexcept;
// Whether the running thread is the interpreter's main one.
bool on_main_thread() noexcept;

// Runs f, which runs caller code with the GIL held: the exit's forced
// unwind of the thread, where glibc's cleanup handler is missing, parks it
// where it reaches here, without unwinding the package's frames. Any other
// (a caller's pthread_exit or cancellation, not supported inside a call)
// goes on.
template <typename F>
decltype(auto) run_caller(F &&f) {
#ifdef ZARN_FORCED_UNWIND
    try {
        return std::forward<F>(f)();
    } catch (...) {
        if (!std::current_exception() && interpreter_finalizing()) park_thread();
        throw;
    }
#else
    return std::forward<F>(f)();
#endif
}

// The exit begins (the atexit hook, with the GIL held): whether another
// thread is alive.
bool exit_begins_beside_other_threads();
// The exit's handlers have all run (with the GIL held): whether the exit
// began and another thread is alive.
bool exit_handlers_end_beside_other_threads();
// At the very end (the interpreter is finalized): whether threads other than
// this one may hold the package's objects in their frames for good, which
// nanobind's leak report would count: another thread entered the package,
// or this is a child forked beside other threads, whose frames the child
// never unwinds.
bool others_hold_objects() noexcept;

// ---------------------------------------------------------------- the GIL

// For its lifetime, this thread runs without the GIL. Its pauses of the
// collector are lifted while it does, and in force again once it holds the
// GIL back (which makes nothing, so nothing fails there): a thread parked on
// its way back holds none. Other threads run inside a pause of this one only
// where caller code runs under a reader lock (a caller's own file-like
// object) and gives the GIL up, or the interpreter switches threads there:
// they collect nothing until the pause ends.
class GilReleased {
public:
    GilReleased();
    ~GilReleased();
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

private:
    size_t paused_;
    PyThreadState *state_;
};

// For its lifetime, this thread, which ran without the GIL, holds it.
class GilTaken {
public:
    GilTaken();
    ~GilTaken();
    GilTaken(const GilTaken &) = delete;
    GilTaken &operator=(const GilTaken &) = delete;

private:
    PyGILState_STATE state_;
};

// ---------------------------------------------------------------- the collector under a reader lock

// This thread pauses the collector `depth` times more (with the GIL held).
// Its first pause makes the thread's record, and fails with std::bad_alloc
// when memory runs out; no later one makes anything.
void pause_collector(size_t depth = 1);
// Puts back `depth` pauses of this thread that were lifted (after caller
// code, or once it holds the GIL again): it makes nothing.
void resume_collector_pause(size_t depth) noexcept;
// Ends `depth` of this thread's pauses (all of them with `all`); the number
// it ended.
size_t end_collector_pause(size_t depth = 1, bool all = false) noexcept;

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
    ~CollectorPauseLifted() { resume_collector_pause(depth_); }
    CollectorPauseLifted(const CollectorPauseLifted &) = delete;
    CollectorPauseLifted &operator=(const CollectorPauseLifted &) = delete;

private:
    const size_t depth_;
};

// Makes room for `n` drops that this thread, holding a reader lock, will
// put off (with the GIL held); std::bad_alloc when memory runs out. The
// room made: n, or 0 when the thread holds no reader lock (nothing is put
// off then).
size_t reserve_drop_room(size_t n);
// Gives back `n` of the room made that no drop used.
void release_drop_room(size_t n) noexcept;
// Puts the drop of `o` (a reference this thread owns, with the GIL) off to
// the end of the thread's last reader lock, in room made for it (`reserved`)
// or else left over: true when it does so (the reference is kept), false
// when the thread holds none or there is no room (the caller drops it).
bool put_off_drop(PyObject *o, bool reserved) noexcept;
// Drops what this thread put off, once it holds no reader lock.
void drop_put_off();

#ifdef ZARN_TESTING
// The tests' fault: the next allocation of `kind` fails as out of memory
// (kind 0: a thread's first pause of the collector; 1: room for drops put
// off, made whether or not it would allocate).
void fail_next_allocation(int kind);
#endif

// ---------------------------------------------------------------- the locks

// A lock that the thread holding it may take again, and that another thread
// waits for without the GIL; it stays usable across a fork and the exit. A
// lock held by a thread that is gone (it ran at a fork, in the parent only,
// or it was stopped at exit) is lost: taking it fails with a ZarnError that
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
    ThreadLock(const char *what, bool suspendable);
    ~ThreadLock();
    ThreadLock(const ThreadLock &) = delete;
    ThreadLock &operator=(const ThreadLock &) = delete;

    // Takes the lock (with the GIL held); false, with the Python error set,
    // when a signal handler that the wait ran raised (the lock is not
    // taken). A lost lock fails with ZarnError.
    [[nodiscard]] bool acquire();
    void unlock();
    // Whether a thread holds the lock (the tests' probe of a thread inside a call).
    bool held();
    // Whether the lock is lost (to the running thread: see lost_now).
    bool lost();
    // The threads waiting for the lock now (for the tests).
    size_t waiting();

    using Clock = std::chrono::steady_clock;
    // How long a suspended lock stays its holder's.
    static constexpr Clock::duration kReserved = std::chrono::milliseconds(30);
    // How often a waiting main thread answers pending signals.
    static constexpr Clock::duration kWaitSlice = std::chrono::milliseconds(100);

protected:
    // Takes the lock at `depth`; `resuming`: takes back the lock this thread
    // suspended (its wait answers no signal: the thread may hold other locks
    // taken back before). False as acquire() says.
    bool take(size_t depth, bool resuming = false);
    // Gives the lock up however deep this thread holds it, with `reserve`
    // reserved for it for kReserved unless its last suspension lasted
    // longer; the depth it had.
    size_t give_up(bool reserve);

private:
    friend struct LockRegistry;
    bool mine() const { return depth_ != 0 && !lost_ && owner_ == std::this_thread::get_id(); }
    bool lost_now(std::thread::id me);
    bool free_for(std::thread::id me, Clock::time_point now) const;
    void own(std::thread::id me, size_t depth, bool resuming);
    void leave_waiters();
    void release_held();
    std::vector<void *> &held_list() const;
    [[noreturn]] void throw_lost() const;
    void lose_held(const char *why);
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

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
        if (depth) (void)take(depth, true);
    }
};

// The lock of one converter's run state. Recursive, like a reader's; held
// while caller code runs and never suspended, so it is not one of the
// thread's reader locks.
class ConverterLock : public ThreadLock {
public:
    ConverterLock() : ThreadLock("converter", /*suspendable=*/false) {}
};

// For its lifetime, this thread holds no reader lock: every one it holds is
// suspended, and taken back at the end in address order, so that threads
// taking several back never wait for each other in a cycle. A lock lost
// meanwhile (a fork in caller code) fails the end with its ZarnError, unless
// a failure is on its way already.
class LocksSuspended {
public:
    // `reserve`: the locks stay reserved for this thread for a while (to
    // answer signals, see ThreadLock).
    explicit LocksSuspended(bool reserve = false);
    ~LocksSuspended() noexcept(false);
    LocksSuspended(const LocksSuspended &) = delete;
    LocksSuspended &operator=(const LocksSuspended &) = delete;

private:
    std::vector<std::pair<ReaderLock *, size_t>> saved_;
    const int failures_;
};

}  // namespace zarn::py
