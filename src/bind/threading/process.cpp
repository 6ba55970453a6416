// The process: its set-up, once; the GIL's release and retake; the exit
// (which thread finalizes the interpreter, where the others stop) and fork
// (runtime.hpp).
#include <chrono>
#include <thread>

#include "threading/runtime.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

namespace zarn::py {

// Made as the library loads (before any module that uses it) and never
// freed: threads parked at exit may still see it while the process ends.
namespace {
SharedThreads *const shared_state = new SharedThreads();
}  // namespace
SharedThreads &shared() { return *shared_state; }

namespace {

// Whether the GIL is held by the thread state that the running thread
// bound for the main interpreter. PyGILState_Check() is not asked: CPython
// turns its check off for good once the process has made a sub-interpreter,
// and it then answers yes on every thread.
bool attached_here() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *const holder = PyThreadState_GetUnchecked();
#else
    PyThreadState *const holder = _PyThreadState_UncheckedGet();
#endif
    return holder && holder == PyGILState_GetThisThreadState();
}

// Takes the GIL back with `acquire` after native code. A thread that the
// interpreter would end is parked instead. Where the interpreter unwinds a
// thread it ends while it waits for the GIL and glibc's cleanup handler is
// missing, the thread is parked where the unwind reaches here: taking the
// GIL runs no caller code, so no other unwind reaches here.
template <typename Acquire>
void take_gil_back(Acquire &&acquire) noexcept {
    if (must_park()) park_thread();
#ifdef ZARN_FORCED_UNWIND
    if (shared().unwinds_at_exit) {
        try {
            acquire();
        } catch (...) {
            park_thread();
        }
        return;
    }
#endif
    acquire();
}

// Whether the main interpreter lists a thread state other than the running
// thread's: asked at the exit, and in a forked child before the interpreter
// drops the others, so it asks nothing that needs the GIL.
bool other_threads_alive() noexcept {
    PyThreadState *const mine = PyGILState_GetThisThreadState();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t; t = PyThreadState_Next(t))
        if (t != mine) return true;
    return false;
}

#ifndef _WIN32
// In the child only the forking thread runs, which is its main thread; it
// held the GIL at the fork. The other threads' frames are never unwound
// there, so what they held is never freed: not a leak.
void after_fork_in_child() {
    SharedThreads &s = shared();
    locks_after_fork_in_child();
    collector_after_fork_in_child();
    s.main_thread.store(PyThread_get_thread_ident());
    s.entered.store(entered_package_here() ? 1 : 0);
    if (other_threads_alive()) s.forked_beside_others = true;
}
#endif

// threading.main_thread().ident, or 0 with a Python error set.
unsigned long main_thread_ident() {
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject *ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    return PyErr_Occurred() ? 0 : id;
}

}  // namespace

// ---------------------------------------------------------------- the set-up, the exit, the GIL

// The interpreter finalizes, or is finalized.
bool interpreter_ending() noexcept { return interpreter_finalizing() || !Py_IsInitialized(); }

// Whether the running thread is the one that finalizes the interpreter,
// asked while it does. From then on no other thread holds the GIL (the
// interpreter ends or hangs any that takes it), so the thread seen holding
// it is that one, whichever thread ran the atexit handlers. It is noted as
// it first asks (a call of the package runs with the GIL) or gives the GIL
// up (GilReleased), so that a walk it runs without the GIL knows itself.
bool is_finalizing_thread() noexcept {
    SharedThreads &s = shared();
    const unsigned long me = PyThread_get_thread_ident();
    if (const unsigned long known = s.finalizing_thread.load()) return known == me;
    if (!attached_here()) return false;
    s.finalizing_thread.store(me);
    return true;
}

// glibc's cleanup handler of a thread that entered the package, called
// before a single frame of the thread is unwound, where the interpreter ends
// a thread by unwinding it (one other than the finalizing thread that takes
// the GIL while the interpreter finalizes): it parks the thread. Any other
// unwind, a caller's pthread_exit or cancellation (not supported inside a
// call), goes on as it would; so does one of a lock's wait, where the
// interpreter ends no thread, so that the wait's frames give the lock's
// internal mutex up (a thread unwound so parks at its next retake of the
// GIL while the interpreter finalizes).
void park_unwound_thread(void *) noexcept {
    if (interpreter_finalizing() && !waiting_for_lock) park_thread();
}

bool process_set_up() noexcept { return shared().set_up; }

int set_up_process() {
    SharedThreads &s = shared();
    if (s.set_up) return 0;
    // What takes Python code is made first: the code may give the GIL up,
    // and other threads importing a module meanwhile make their own. From
    // the test of the mark to the mark no Python code runs, so one thread
    // sets the process up, and what the others made is dropped (objects
    // with no finaliser).
    CollectorPauses made;
    const unsigned long main = main_thread_ident();
    const bool ready = main && make_thresholds(made);
    if (!ready || s.set_up) {
        drop_thresholds(made);
        return ready ? 0 : -1;
    }
    s.set_up = true;
    s.main_thread.store(main);
    s.collector.get_threshold = made.get_threshold;
    s.collector.set_threshold = made.set_threshold;
    s.collector.unreached = made.unreached;
    // CPython up to 3.13.7 ends a thread that takes the GIL while it
    // finalizes with pthread_exit, which glibc carries out by unwinding it;
    // 3.13.8 and later hang it instead (gh-87135). One build may be loaded
    // by either, so the running version decides.
#ifdef ZARN_FORCED_UNWIND
    s.unwinds_at_exit = Py_Version < 0x030D0800;
#endif
#ifndef _WIN32
    ::pthread_atfork(&locks_before_fork, &locks_after_fork_in_parent, &after_fork_in_child);
#endif
    return 1;
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

bool must_park() noexcept { return interpreter_ending() && !is_finalizing_thread(); }

void park_thread() noexcept {
    lose_locks_held_here(kLostAtExit);
    for (;;) {
#ifndef _WIN32
        ::pause();
#else
        std::this_thread::sleep_for(std::chrono::hours(24));
#endif
    }
}

bool holds_gil() noexcept { return attached_here(); }

bool gil_held_or_park() noexcept {
    if (interpreter_ending() && !is_finalizing_thread()) park_thread();
    return attached_here();
}

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == shared().main_thread.load(); }

bool exit_begins_beside_other_threads() {
    shared().exit_began.store(true);
    return other_threads_alive();
}

bool exit_handlers_end_beside_other_threads() { return shared().exit_began.load() && other_threads_alive(); }

bool others_hold_objects() noexcept {
    const SharedThreads &s = shared();
    return s.forked_beside_others || s.entered.load() > (entered_package_here() ? 1u : 0u);
}

GilReleased::GilReleased() : paused_(end_collector_pause(0, true)) {
    enter_package();
    if (interpreter_ending()) (void)is_finalizing_thread();  // notes this thread, which holds the GIL
    state_ = PyEval_SaveThread();
}

GilReleased::~GilReleased() {
    take_gil_back([&] { PyEval_RestoreThread(state_); });
    resume_collector_pause(paused_);
}

GilTaken::GilTaken() {
    enter_package();
    take_gil_back([&] { state_ = PyGILState_Ensure(); });
}

GilTaken::~GilTaken() { PyGILState_Release(state_); }

}  // namespace zarn::py
