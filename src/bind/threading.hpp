// Threads: long native work runs without the interpreter's lock (the GIL),
// and each file's reader has a lock of its own (ReaderLock) that serialises
// the calls using it; each WbnConverter has one too (a ConverterLock, which
// its StateLock guard takes). Both are ThreadLocks; the locks, the GIL's
// release and retake, the collector's pauses and the exit are carried out by
// the runtime in threading/, one for the process (thread_state.hpp: its
// interface; entry.cpp: each thread's entry into the package; process.cpp:
// the set-up, the GIL, the exit and fork; collector.cpp: the collector's
// pauses and the drops put off; locks.cpp: the locks), and the rest of what
// they need lives beside it (once.hpp: values made once; freeing.hpp:
// freeing in turn). The one rule for the native state that threads share:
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
//   collections run finalisers and gc.callbacks; the pause is in force
//   before the lock is taken, put back, making nothing, as soon as the
//   thread holds the GIL again, and lifted only once the lock is given up),
//   and an object that may be a caller's, let go of under a lock, is
//   dropped once the thread holds none (DropsPutOff). Running out of
//   memory for either fails the call (MemoryError) before it takes the
//   lock or lets go of anything. What a call asks of a caller's object (a
//   stand-in record's private field) it asks before it takes the lock.
// - A thread that waits for a reader lock never holds the GIL, so the
//   holder, which may need the GIL to go on, never waits for a waiter; on
//   the main thread it answers pending signals meanwhile, as long as it
//   holds no other reader lock (ThreadLock says how the lock's turns go).
//   Where one thread needs two readers' locks at once (reading into a
//   spectrum description through one reader when the description belongs
//   to another's table) it takes them in address order.
// - A converter's run state is used only by the thread that holds its
//   lock (its ConverterLock, taken through a StateLock). Unlike a reader's,
//   it is held while caller code runs (a field's setattr, the pool's
//   factory and submit, which may call the same converter again on the same
//   thread: the lock is recursive), and it is never suspended; a thread
//   waits for it without the GIL, like a reader lock. A thread holding it
//   may take a reader lock (caller code reading a file), never the other way
//   round but through a caller's own file-like object, which must then not
//   use the converter. The programs the runs have started are listed apart
//   as well (under a mutex never held while Python code runs), so that the
//   exit ends them without that lock (converter/runs.cpp).
// - No call imports anything: what the calls use of other modules, and the
//   package's enumerations and exception types, are taken while the package
//   is imported, into one table (shared_objects.hpp), the other modules by
//   the shared state's module on the one thread that initialises it. A value
//   made once and kept (an enumeration member) is made by the module's
//   initialiser or on first use by a Kept (threading/once.hpp), which no
//   thread waits for; never by a static whose initialiser runs Python code,
//   which may give the GIL up while another thread waits for the static's
//   guard with the GIL held (tests/package/test_once.py). nanobind's state that the modules share
//   (its registry of types) is made by one module's initialiser, which every
//   other module imports first (import_shared_state, support.hpp): a thread
//   importing it meanwhile waits for it, without the GIL, in the import
//   system.
// - Each extension module is made once for the process (exec_once,
//   support.hpp): how far its first initialiser got is looked at and
//   changed with the GIL held and no Python code run in between, and
//   sys.modules is read there from its dictionary (PyImport_GetModule
//   waits for another thread's import of the module, the GIL given up).
//   An initialiser runs all its Python code before it adds a name to its
//   module, so that a signal handled in that code leaves the module empty.
// - Every GIL release and every retake goes through GilReleased and GilTaken,
//   and every thread that enters the package is known to have done so: every
//   bound function, of the modules and their classes (guard_calls at each
//   import, the package's own modules and classes only) or made after import
//   (guarded_function), and every class's call and every allocation of an
//   instance that may start a collection (whose finalisers run on this
//   thread) marks its thread before it runs, and so do the drop of an object that
//   may hold a caller's (dealloc_in_turn, a point's field) and the
//   collector's clear of one (record_clear): a finaliser may run. The exit
//   stops no thread: while the atexit handlers run, every thread runs as it
//   did.
//   Once the interpreter finalizes, a thread other than the finalizing one
//   stops for good where it would take the GIL back. The finalizing thread
//   is the one seen holding the GIL then (no other takes it again), noted
//   at its first call or release of the GIL since, whichever thread ran the
//   atexit handlers. At the package's own retakes, which check first, any
//   other thread is parked (every interpreter, every platform). Where the
//   interpreter takes the GIL back itself (a thread already waiting for it,
//   or running Python code), CPython up to 3.13.7 ends the thread by
//   unwinding it (pthread_exit): on glibc a cleanup handler, registered on
//   those versions when the thread first entered the package, parks it
//   before a single frame is unwound, and where it is missing the unwind's
//   first catch in the package's frames parks it (take_gil_back,
//   run_caller); CPython 3.13.8 and later hang the thread in its wait
//   instead (the version is the running interpreter's, read at import).
//   Parking is the only end such a thread can have, as unwinding the
//   package's frames needs the GIL and crosses frames where an unwind ends
//   the process. The handler leaves a lock's wait to unwind (the
//   interpreter ends no thread there, and a cancellation of the wait holds
//   the lock's internal mutex until its frames give it up), and the thread
//   is parked at its retake of the GIL after. A thread that a caller ends
//   inside a call (pthread_exit, or a cancellation) is not supported, as
//   CPython does not support it for its own threads: outside the exit such
//   an unwind goes on as it would. A stopped thread holds no GIL, unwinds
//   nothing (no destructor, no catch of the frames below runs) and touches
//   nothing again; every ThreadLock it holds is lost, and its pauses of the
//   collector end once the interpreter drops its state, before the exit's
//   collection. Until it stops, a thread running without the GIL goes on
//   while the interpreter finalizes: what its step uses is held by its own
//   frames (references that the interpreter never drops for a thread that
//   does not end) or never freed (the shared state and each thread's
//   ThreadState). A lock is given up only with the GIL held, so once the
//   interpreter finalizes no thread but the finalizing one ever gives one
//   up: to that thread a lock that another thread holds is lost
//   (ThreadLock::lost_now), whether that thread is parked, hung by the
//   interpreter in its wait for the GIL, or still running without it, so a
//   finaliser never waits for it.
// - Every ThreadLock is registered: fork handlers take each one's internal
//   mutex before fork(), and in the child a lock that another thread held
//   is lost. One place sets the exit's and the fork's handling up for the
//   whole process (install_process_hooks, set_up_process). Taking a lost
//   lock fails with ZarnException (open the file again), and the guarded
//   reader or converter is not used again.
// - The package lives in the main interpreter only: each module's
//   initialiser refuses any other with ImportError before it touches
//   anything (ZARN_MODULE, support.hpp), so all of the above is that
//   interpreter's. Other interpreters may still run beside it, so whether a
//   thread holds the GIL is asked of the thread state attached to it
//   (holds_gil), while the interpreter runs and while it finalizes:
//   PyGILState_Check() answers yes on every thread once the process has
//   made a sub-interpreter.
// - In test builds (ZARN_TESTING) the places that make or drop Python
//   objects on behalf of native work assert that the GIL is held
//   (`assert_gil`); the check is compiled out otherwise.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "threading/thread_state.hpp"

namespace zarn::py {

namespace nb = nanobind;

// In test builds: aborts, naming the place, when the GIL is not held. The
// interpreter is asked (holds_gil), not a copy of nanobind: each module has
// its own, and one module may release the GIL where another takes it back.
#ifdef ZARN_TESTING
inline void assert_gil(const char *where) {
    if (holds_gil()) return;
    std::fprintf(stderr, "zarn: %s without the GIL\n", where);
    std::abort();
}
#else
inline void assert_gil(const char *) {}
#endif

// Takes `lock` (with the GIL held); a signal handler's exception raised
// while the thread waits for it is thrown.
inline void take_lock(ThreadLock &lock) {
    if (!lock.acquire()) throw nb::python_error();
}

// Dropping the last reference to an object runs its finaliser, and what it
// holds may be a caller's object. Code holding a reader lock that lets go
// of an object that may be (or hold) a caller's puts the drop off to the
// end of the thread's last lock (ReaderUse's end). The room for the drops
// is made first (reserve: MemoryError when memory runs out), before
// anything is let go of, so that putting one off never fails.
class DropsPutOff {
public:
    DropsPutOff() = default;
    explicit DropsPutOff(size_t n) { reserve(n); }
    ~DropsPutOff() { release_drop_room(room_); }
    DropsPutOff(const DropsPutOff &) = delete;
    DropsPutOff &operator=(const DropsPutOff &) = delete;
    void reserve(size_t n) { room_ += reserve_drop_room(n); }
    // Lets go of `o`: at once when the thread holds no reader lock.
    void drop(nb::object o) noexcept {
        assert_gil("dropping an object");
        if (!o.is_valid() || !put_off_drop(o.ptr(), room_ != 0)) return;
        if (room_) --room_;
        o.release();
    }

private:
    size_t room_ = 0;
};

// Runs f without the GIL (f touches no Python object but through
// `with_gil`). A failure thrown by f, a C++ exception or an nb::python_error
// made inside `with_gil`, reaches the caller with the GIL held again, to be
// translated as always.
template <typename F>
decltype(auto) without_gil(F &&f) {
    if (!gil_held_or_park()) return std::forward<F>(f)();
    const GilReleased released;
    return std::forward<F>(f)();
}

// Runs f with the GIL held, taken for the call when this thread runs
// without it; the reader's own stream reads take it so (the reader's lock
// stays held). Python code may look at the stream a walk read: it first
// stands where the walk's touches would have left it.
template <typename F>
decltype(auto) holding_gil(F &&f) {
    if (gil_held_or_park()) return run_caller(std::forward<F>(f));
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
// The pauses of the collector are lifted once the locks are given up, and
// in force again before they are taken back.
template <typename F>
decltype(auto) with_gil(F &&f, bool keep_turn = false) {
    return holding_gil([&]() -> decltype(auto) {
        const LocksSuspended suspended(keep_turn);
        const CollectorPauseLifted lifted;
        return run_caller(std::forward<F>(f));
    });
}

// On the thread that runs Python's signal handlers (the main one), runs the
// handlers of the signals pending, as caller code (with_gil: no reader lock
// held); a handler's exception (the KeyboardInterrupt of Ctrl-C) is thrown.
// Elsewhere it does nothing and takes no GIL.
inline void answer_pending_signals() {
    if (!on_main_thread()) return;
    with_gil(
        [] {
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        },
        /*keep_turn=*/true);
}

// nb::cpp_function(args...) for a bound function made after import (a task
// handed to a pool, an exit hook): it enters the package first, as the
// modules' own functions do (guard_package_calls). Every bound function the
// package makes outside a module's namespace is made so.
template <typename... Args>
nb::object guarded_function(Args &&...args) {
    nb::object f = nb::cpp_function(std::forward<Args>(args)...);
    if (!guard_function(f.ptr())) throw nb::python_error();
    return f;
}

// The instances that a thread other than the exiting one holds in its
// frames (a stopped thread holds them for good), and whatever those frames
// reach (a function's module namespace, so the exiting script's globals
// too), stay alive to the end, and nanobind would report them as leaked,
// which they are not. So the report is off when any other thread is alive
// as the exit begins (the atexit hook: a thread of another library that
// never used the package holds the script's globals as well) or once the
// exit's handlers have all run (atexit drops the hook's argument then: a
// handler that runs after the package's hook may start a thread), or, at
// the very end (after the interpreter is finalized, before nanobind counts
// the instances still alive), when a thread other than this one has entered
// the package or this is a child forked beside other threads (whose frames
// the child keeps and never runs). With no other thread, a report is a
// real leak and stays on.
inline void exit_begins(nb::handle) {
    if (exit_begins_beside_other_threads()) nb::set_leak_warnings(false);
}
inline void exit_handlers_end(void *) noexcept {
    if (exit_handlers_end_beside_other_threads()) nb::set_leak_warnings(false);
}
inline void quiet_leak_report_of_other_threads() {
    if (others_hold_objects()) nb::set_leak_warnings(false);
}
inline constexpr char kExitHandlersEnd = 0;

// Sets up, once per process (at a module's import, with the GIL held), the
// handling of the exit and of fork (set_up_process), an atexit hook that
// learns which thread runs the exit and whether others are alive (it stops
// no thread), with an argument whose drop says the exit's handlers have all
// run, and the leak report's last check. What they take is made before the
// set-up, so that the one thread that sets the process up registers them,
// once.
inline void install_process_hooks() {
    if (process_set_up()) return;
    const nb::object register_ = nb::module_::import_("atexit").attr("register");
    const nb::object hook = guarded_function(&exit_begins);
    const nb::capsule handlers_end(&kExitHandlersEnd, &exit_handlers_end);
    const int first = set_up_process();
    if (first < 0) throw nb::python_error();
    if (first == 0) return;
    register_(hook, handlers_end);
    if (Py_AtExit(&quiet_leak_report_of_other_threads) != 0) nb::set_leak_warnings(false);
}

// The kinds of the package's own bound objects, as this module's copy of
// nanobind makes them (OwnKinds): the modules share one nanobind domain, so
// one type of function, one of method and one metaclass serve them all.
inline OwnKinds own_kinds() {
    const nb::object function = nb::cpp_function([] {});
    const nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    return {Py_TYPE(function.ptr()), Py_TYPE(method.ptr()), &nb::detail::nb_type_check};
}

// Makes every call into the package's modules imported so far
// (`zarn_data_access` and `zarn_data_access.*`, another package's module
// that only begins so is not one) enter the package first (with the GIL
// held): each module does so at the start and at the end of its import.
inline void guard_package_calls() {
    const OwnKinds own = own_kinds();
    const nb::list modules(nb::handle(PyImport_GetModuleDict()).attr("items")());
    for (nb::handle item : modules) {
        const nb::handle name = item[0], module = item[1];
        if (!PyUnicode_Check(name.ptr()) || !PyModule_Check(module.ptr())) continue;
        const char *text = PyUnicode_AsUTF8(name.ptr());
        if (!text) {
            PyErr_Clear();  // a name no module of the package has
            continue;
        }
        if (!is_package_module_name(text)) continue;
        if (!guard_calls(module.ptr(), own)) throw nb::python_error();
    }
}

}  // namespace zarn::py
