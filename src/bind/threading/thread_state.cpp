// The bindings' state of threads and the exit, one for the whole process
// (thread_state.hpp); threading.hpp states the rule it serves.
#include "threading/thread_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "format/errors.hpp"
#include "io/reader.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
// glibc's cleanup handlers of the old kind: glibc's unwind of a thread calls
// each handler whose buffer lies outside the frames unwound so far; one on
// the heap counts as outside from the first frame on. Exported by glibc, no
// longer declared for C++.
extern "C" void _pthread_cleanup_push(struct _pthread_cleanup_buffer *, void (*)(void *), void *) noexcept;
extern "C" void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *, int) noexcept;
#endif

namespace zarn::py {

namespace {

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
SharedThreads *const shared_state = new SharedThreads();
SharedThreads &shared() { return *shared_state; }

// ---------------------------------------------------------------- each thread

#if defined(__GLIBC__)
void park_unwound_thread(void *) noexcept;
#endif

// Whether the running thread entered the package: the one check a guarded
// call makes, so a flag apart that needs no construction (no wrapper call
// that initialises it first). Reading it still finds the thread's block of
// this library's thread-locals through a call (a TLS descriptor's, which
// keeps the registers, where CMakeLists.txt asks for it).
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
        shared().entered.fetch_sub(1);
    }
};
thread_local PerThread per_thread;

// The running thread's first entry: from here on, where the interpreter
// unwinds the threads it ends at exit, glibc's unwind of the thread calls
// the park handler first (park_unwound_thread).
[[gnu::noinline]] void enter_first() noexcept {
    PerThread &t = per_thread;
    entered_here = true;
    shared().entered.fetch_add(1);
#if defined(__GLIBC__)
    if (!shared().unwinds_at_exit) return;
    t.park = new (std::nothrow) _pthread_cleanup_buffer();
    if (t.park) _pthread_cleanup_push(t.park, &park_unwound_thread, nullptr);
#else
    (void)t;
#endif
}

// ---------------------------------------------------------------- the guard of bound calls

// The calls from Python into the package, each first entering the package,
// then calling what nanobind or the package made: a bound function's call
// (its vectorcall, one of a few per module's copy of nanobind), a class's
// call (the class's vectorcall: nanobind's makes the instance before
// __init__ runs, and an allocation may start a collection, whose finalisers
// run on this thread) and a nanobind class's allocation (tp_new, which
// `cls.__new__` and the call of a subclass made in Python reach). One table
// of guards for each kind of call, the same for every slot of that kind.
// Written at imports, with the GIL held; read by calls, which hold it too.
constexpr size_t kGuards = 128;

template <typename F>
struct Originals {
    std::array<F, kGuards> calls{};
    size_t used = 0;
};
template <typename F>
Originals<F> originals;

template <typename F>
struct Guarded;
template <typename R, typename... A>
struct Guarded<R (*)(A...)> {
    template <size_t I>
    static R call(A... a) {
        if (!entered_here) [[unlikely]]
            enter_first();
        return originals<R (*)(A...)>.calls[I](a...);
    }
};
template <typename F, size_t... I>
constexpr std::array<F, kGuards> make_guards(std::index_sequence<I...>) {
    return {&Guarded<F>::template call<I>...};
}
template <typename F>
constexpr std::array<F, kGuards> guards = make_guards<F>(std::make_index_sequence<kGuards>());

template <typename F>
bool is_guard(F call) {
    for (size_t i = 0; i < originals<F>.used; ++i)
        if (guards<F>[i] == call) return true;
    return false;
}

// Puts the guard of the call in `slot` there, unless it is empty or
// guarded already.
template <typename F>
bool guard_slot(F *slot) {
    if (!*slot || is_guard(*slot)) return true;
    Originals<F> &o = originals<F>;
    size_t i = 0;
    while (i < o.used && o.calls[i] != *slot) ++i;
    if (i == o.used) {
        if (o.used == kGuards) {
            PyErr_SetString(PyExc_RuntimeError, "zarn_data_access: too many kinds of bound calls to guard");
            return false;
        }
        o.calls[o.used++] = *slot;
    }
    *slot = guards<F>[i];
    return true;
}

// A class's metaclass is nanobind's (of any library; named nb_type).
bool has_nanobind_metaclass(PyObject *o) {
    const char *meta = Py_TYPE(o)->tp_name;
    return std::strncmp(meta, "nb_type", 7) == 0 || std::strncmp(meta, "nanobind.nb_type", 16) == 0;
}

bool is_own_function(PyObject *o, const OwnKinds &own) {
    return Py_TYPE(o) == own.function || Py_TYPE(o) == own.method;
}

// A class of the package: its module is one of the package's, and, when
// nanobind made it, it is the package's own nanobind's (the point classes
// and the converter's option classes are made otherwise).
bool is_package_type(PyObject *o, const OwnKinds &own) {
    if (!PyType_Check(o)) return false;
    if (has_nanobind_metaclass(o) && !own.is_own_nanobind_class(o)) return false;
    PyObject *module = PyObject_GetAttrString(o, "__module__");
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const char *name = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    if (!name) PyErr_Clear();
    const bool ours = name && is_package_module_name(name);
    Py_DECREF(module);
    return ours;
}

// A callable object keeps its call (vectorcall) where its type's vectorcall
// offset says: a nanobind function in the object, a class in its type
// object (tp_vectorcall).
vectorcallfunc *vectorcall_of(PyObject *f) {
    PyTypeObject *type = Py_TYPE(f);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) || type->tp_vectorcall_offset <= 0) return nullptr;
    return reinterpret_cast<vectorcallfunc *>(reinterpret_cast<char *>(f) + type->tp_vectorcall_offset);
}

// Whether the class is a nanobind class that allocates its instances
// itself: the interpreter then gives it a `__new__` of its own that calls
// its tp_new (a subclass made in Python inherits it). The point classes'
// allocation enters the package itself where it may start a collection (a
// subclass's), and classes made in Python inherit their base's or run
// Python code.
bool nanobind_allocation(PyTypeObject *type) {
    if (!has_nanobind_metaclass(reinterpret_cast<PyObject *>(type))) return false;
    PyObject *new_ = type->tp_new && type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__new__") : nullptr;
    return new_ && PyCFunction_Check(new_) && PyCFunction_GET_SELF(new_) == reinterpret_cast<PyObject *>(type);
}

// A class's call and its nanobind allocation.
bool guard_class(PyObject *cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    vectorcallfunc *call = vectorcall_of(cls);
    if (call && !guard_slot(call)) return false;
    return !nanobind_allocation(type) || guard_slot(&type->tp_new);
}

bool guard_value(PyObject *value, const OwnKinds &own, int depth);

// Every value of a mapping (a module's or a class's namespace).
bool guard_values(PyObject *mapping, const OwnKinds &own, int depth) {
    PyObject *values = PyMapping_Values(mapping);
    if (!values) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(values); ++i)
        ok = guard_value(PyList_GET_ITEM(values, i), own, depth);
    Py_DECREF(values);
    return ok;
}

// The function that `holder` holds as `name` (a property's accessor, a
// classmethod's function), when it is one of the package's.
bool guard_held(PyObject *holder, const char *name, const OwnKinds &own) {
    PyObject *f = PyObject_GetAttrString(holder, name);
    if (!f) return false;
    const bool ok = !is_own_function(f, own) || guard_function(f);
    Py_DECREF(f);
    return ok;
}

bool guard_value(PyObject *value, const OwnKinds &own, int depth) {
    if (is_own_function(value, own)) return guard_function(value);
    if (PyObject_TypeCheck(value, &PyProperty_Type))
        return guard_held(value, "fget", own) && guard_held(value, "fset", own) && guard_held(value, "fdel", own);
    if (PyObject_TypeCheck(value, &PyClassMethod_Type) || PyObject_TypeCheck(value, &PyStaticMethod_Type))
        return guard_held(value, "__func__", own);
    if (is_package_type(value, own)) {
        if (!guard_class(value)) return false;
        if (depth >= 4) return true;
        PyObject *namespace_ = PyObject_GetAttrString(value, "__dict__");
        if (!namespace_) return false;
        const bool ok = guard_values(namespace_, own, depth + 1);
        Py_DECREF(namespace_);
        return ok;
    }
    return true;
}

// ---------------------------------------------------------------- the exit

// The interpreter finalizes, or is finalized.
bool interpreter_ending() noexcept { return interpreter_finalizing() || !Py_IsInitialized(); }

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

// The running thread finalizes the interpreter: no other thread takes the
// GIL again.
bool finalizing_here() noexcept { return interpreter_ending() && is_finalizing_thread(); }

// Whether the running thread waits for a ThreadLock's turn: glibc's
// cancellation of that wait takes the lock's internal mutex back before the
// cleanup handlers run, and only the unwind of the wait's frames gives it
// up again.
thread_local bool waiting_for_lock = false;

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

// ---------------------------------------------------------------- the collector under a reader lock

#ifdef ZARN_TESTING
std::array<bool, 2> failing{};
bool allocation_fails(int kind) { return std::exchange(failing.at(size_t(kind)), false); }
#endif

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
// right. A call's pause is in force before it takes the lock and ends
// after it gives it up; a pause lifted and put back makes nothing (a
// thread's first pause alone makes its record, before any lock), so that no
// object is made, and no collection starts, where the thread holds a lock
// with the GIL outside its pause, and running out of memory fails the call
// before it takes the lock. All of it runs with the GIL held, which guards
// the pausing threads' records. A thread that never runs Python code again
// (one parked at exit, or stopped by the interpreter) holds no pause once
// the interpreter has dropped its state (see pause_record).

// CPython 3.12.0 to 3.12.2 start a collection that was due as the collector
// was disabled at the next Python code all the same (gh-116604): under a
// reader lock, in a caller's stream. On those versions (set_up_process) the
// pause also raises the collector's thresholds beyond reach, so that such a
// collection finds no generation due and runs nothing, and gives the
// caller's own back at its end; the due collection starts at the next
// allocation after. The error indicator is left as it was.
void call_quietly(PyObject *f, PyObject *args) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    Py_XDECREF(PyObject_Call(f, args, nullptr));
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}
void raise_thresholds(CollectorPauses &c) {
    if (!c.unreached || c.thresholds) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    c.thresholds = PyObject_CallNoArgs(c.get_threshold);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    if (c.thresholds) call_quietly(c.set_threshold, c.unreached);
}
void restore_thresholds(CollectorPauses &c) {
    if (!c.thresholds) return;
    call_quietly(c.set_threshold, c.thresholds);
    Py_CLEAR(c.thresholds);
}

// Ends `depth` of the thread's pauses (all of them with `all`); the number
// it ended. The last pause of the process to end gives the collector's
// setting back.
size_t end_pauses(CollectorPauseRecord &r, size_t depth, bool all) noexcept {
    if (r.depth == 0) return 0;
    if (!all && r.depth > depth) {
        r.depth -= depth;
        return depth;
    }
    const size_t ended = r.depth;
    r.depth = 0;
    CollectorPauses &c = shared().collector;
    if (--c.pausing == 0) {
        restore_thresholds(c);
        if (c.was_enabled) PyGC_Enable();
    }
    return ended;
}

// Adds `depth` pauses of the thread; the first pause of the process keeps
// the caller's setting and disables the collector. Makes nothing.
void add_pauses(CollectorPauseRecord &r, size_t depth) noexcept {
    if (depth == 0) return;
    CollectorPauses &c = shared().collector;
    if (r.depth == 0 && c.pausing++ == 0) {
        c.was_enabled = PyGC_Disable() == 1;
        raise_thresholds(c);
    }
    r.depth += depth;
}

void unlink_record(CollectorPauseRecord *r) noexcept {
    CollectorPauses &c = shared().collector;
    (r->prev ? r->prev->next : c.records) = r->next;
    if (r->next) r->next->prev = r->prev;
}

// The key and capsule name of the mark a pausing thread leaves.
constexpr const char *kPauseMark = "zarn_data_access.collector_pauses";

// The end of a pausing thread's mark (with the GIL held): the pauses that
// thread still holds end, and its record goes. Another thread's record is
// dropped only where that thread never runs Python code again (the exit, a
// forked child); the thread's own (its end, or a state of its own that
// PyGILState_Release drops) is made anew at its next pause.
void end_pauses_of_dropped_thread(PyObject *mark) {
    auto *r = static_cast<CollectorPauseRecord *>(PyCapsule_GetPointer(mark, kPauseMark));
    if (!r) return PyErr_Clear();
    end_pauses(*r, 0, true);
    unlink_record(r);
    ThreadState &t = this_thread_state();
    if (t.pause == r) t.pause = nullptr;
    delete r;
}

// The thread's record as a pausing thread, made at its first pause (the
// one allocation of the pauses: every later pause, and every pause made
// again after the GIL was given up or caller code ran, makes nothing), and
// a mark in its thread state's dictionary, which holds the record and which
// the interpreter drops with the thread's state: where the thread ends,
// and, for a thread still alive as the interpreter finalizes (which never
// runs Python code again: it is parked or stopped where it would take the
// GIL back), on the finalizing thread before its last collections (CPython
// 3.11 to 3.15 clear the states of the threads left before the exit's
// collection). So a thread that paused the collector and then gave the GIL
// up in caller code under a reader lock (a caller's own file-like object)
// leaves no pause in force through the exit. The objects are made with the
// collector disabled, so that they start no collection; the error indicator
// is left as it was. std::bad_alloc when memory runs out.
CollectorPauseRecord &pause_record(ThreadState &t) {
    if (t.pause) return *t.pause;
#ifdef ZARN_TESTING
    if (allocation_fails(0)) throw std::bad_alloc();
#endif
    auto *r = new CollectorPauseRecord();
    CollectorPauses &c = shared().collector;
    r->next = c.records;
    if (r->next) r->next->prev = r;
    c.records = t.pause = r;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const int was_enabled = PyGC_Disable();
    PyObject *dict = PyThreadState_GetDict();  // borrowed
    PyObject *mark = dict ? PyCapsule_New(r, kPauseMark, &end_pauses_of_dropped_thread) : nullptr;
    if (!mark) {
        unlink_record(r);
        t.pause = nullptr;
        delete r;
    } else if (PyDict_SetItemString(dict, kPauseMark, mark) != 0) {
        Py_DECREF(mark);  // its end drops the record
        mark = nullptr;
    } else {
        Py_DECREF(mark);  // the dictionary holds it
    }
    if (was_enabled) PyGC_Enable();
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    if (!mark) throw std::bad_alloc();
    return *r;
}

// In a child forked while other threads paused the collector or put drops
// off: only this thread runs there, so only its own pause stays in force
// (the others' records go as the child drops their states), and what the
// others put off is never dropped (no Python code runs in a fork handler).
void collector_after_fork_in_child() {
    CollectorPauses &c = shared().collector;
    if (c.pausing == 0) return;
    const CollectorPauseRecord *mine = this_thread_state().pause;
    for (CollectorPauseRecord *r = c.records; r; r = r->next)
        if (r != mine) r->depth = 0;
    c.pausing = mine && mine->depth ? 1 : 0;
    if (c.pausing || !holds_gil()) return;
    restore_thresholds(c);
    if (c.was_enabled) PyGC_Enable();
}

// ---------------------------------------------------------------- the locks

// On the main thread, with no reader lock held, while it waits for a lock:
// runs the handlers of the pending signals as caller code (the GIL taken,
// the collector's pauses lifted). False when one raised (its exception is
// set).
bool answer_signals_in_wait() {
    const GilTaken held;
    return run_caller([] {
        flush_deferred_touch();
        const CollectorPauseLifted lifted;
        return PyErr_CheckSignals() == 0;
    });
}

constexpr const char *kLostAtFork =
    "was in use by another thread when the process forked, and that thread does not run in this process";
constexpr const char *kLostAtExit = "was in use by a thread stopped at interpreter exit";

}  // namespace

// Every ThreadLock of the process, for the fork handlers and the parking.
struct LockRegistry {
    template <typename F>
    static void for_each(F &&f) {
        for (ThreadLock *l = shared().locks; l; l = l->next_) f(*l);
    }
    static void lose_held(ThreadLock &l, const char *why) { l.lose_held(why); }
    static void before_fork(ThreadLock &l) { l.before_fork(); }
    static void after_fork_in_parent(ThreadLock &l) { l.after_fork_in_parent(); }
    static void after_fork_in_child(ThreadLock &l) { l.after_fork_in_child(); }
};

ThreadLock::ThreadLock(const char *what, bool suspendable) : what_(what), suspendable_(suspendable) {
    SharedThreads &s = shared();
    const std::lock_guard<std::mutex> guard(s.registry);
    next_ = s.locks;
    if (next_) next_->prev_ = this;
    s.locks = this;
}

ThreadLock::~ThreadLock() {
    SharedThreads &s = shared();
    const std::lock_guard<std::mutex> guard(s.registry);
    (prev_ ? prev_->next_ : s.locks) = next_;
    if (next_) next_->prev_ = prev_;
}

bool ThreadLock::acquire() {
    enter_package();
    return take(1);
}

bool ThreadLock::held() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return depth_ != 0 && !lost_;
}

bool ThreadLock::lost() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return lost_now(std::this_thread::get_id());
}

size_t ThreadLock::waiting() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return waiters_;
}

void ThreadLock::unlock() {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!mine()) return;
    if (--depth_ == 0) release_held();
}

bool ThreadLock::take(size_t depth, bool resuming) {
    const std::thread::id me = std::this_thread::get_id();
    // Room in the thread's list of held locks first: owning the lock then
    // never fails (a lock taken back had its room already).
    std::vector<void *> &held = held_list();
    held.reserve(held.size() + 1);
    {
        std::unique_lock<std::mutex> guard(mutex_);
        if (lost_now(me)) {
            guard.unlock();
            throw_lost();
        }
        if (depth_ != 0 && owner_ == me) {
            depth_ += depth;
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (resuming && suspender_ == me) slow_ = now - suspended_at_ >= kReserved ? me : std::thread::id();
        if (free_for(me, now)) {
            own(me, depth, resuming);
            return true;
        }
    }
    // A handler never runs with a reader lock held.
    const bool answer = !resuming && held_reader_locks().empty() && on_main_thread();
    const bool gil = gil_held_or_park();  // may park this thread: before it counts as a waiter
    {
        // Counted as a waiter before the GIL is given up: the holder, which
        // may be waiting for the GIL, cannot then give the lock up and take
        // it again unseen, as often as this thread is kept from running.
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!lost_now(me) && free_for(me, Clock::now())) {
            own(me, depth, resuming);
            return true;
        }
        ++waiters_;
    }
    // The GIL is given up for the wait; a wait left by an unwind (the exit's
    // parking at the retake) stops counting first.
    std::optional<GilReleased> released;
    if (gil) released.emplace();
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
            if (lost_now(me) || free_for(me, now)) break;
            if (answer && now >= answer_at) {
                // No longer a waiter while the handlers run: one of them
                // may wait for the thread that gave the lock up.
                leave_waiters();
                counted = false;
                guard.unlock();
                if (!answer_signals_in_wait()) return false;
                guard.lock();
                ++waiters_;
                counted = true;
                answer_at = Clock::now() + kWaitSlice;
                continue;
            }
            Clock::time_point until = answer ? answer_at : Clock::time_point::max();
            if (reserved_ != std::thread::id() && reserved_until_ > now) until = std::min(until, reserved_until_);
            const struct Waiting {
                Waiting() { waiting_for_lock = true; }
                ~Waiting() { waiting_for_lock = false; }
            } waiting;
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
        return true;
    };
    return wait();
}

size_t ThreadLock::give_up(bool reserve) {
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

// Whether the lock is lost, as `me` sees it (under mutex_). A lock that
// another thread holds while `me` finalizes the interpreter is lost from
// then on: a lock is given up only with the GIL held, which no other thread
// takes again, so its holder never gives it up (it is parked, or stopped by
// the interpreter in its wait for the GIL, or it runs a walk without the GIL
// and parks at its next retake).
bool ThreadLock::lost_now(std::thread::id me) {
    if (!lost_ && depth_ != 0 && owner_ != me && finalizing_here()) {
        lost_ = kLostAtExit;
        free_.notify_all();
    }
    return lost_ != nullptr;
}

// Whether `me` may take the lock, which it does not hold.
bool ThreadLock::free_for(std::thread::id me, Clock::time_point now) const {
    if (depth_ != 0) return false;
    if (reserved_ != std::thread::id() && now < reserved_until_) return reserved_ == me;
    return barred_ != me;
}

// A reservation stays through its holder's own takes while suspended
// (caller code reading the same file); it ends when the lock is taken back
// or another thread takes it.
void ThreadLock::own(std::thread::id me, size_t depth, bool resuming) {
    owner_ = me;
    depth_ = depth;
    barred_ = std::thread::id();
    if (resuming || reserved_ != me) reserved_ = std::thread::id();
    held_list().push_back(this);
}

void ThreadLock::leave_waiters() {
    if (--waiters_ == 0 && barred_ != std::thread::id()) {
        barred_ = std::thread::id();
        free_.notify_all();
    }
}

void ThreadLock::release_held() {
    // Given up, not suspended, while others wait: one of them goes first.
    if (waiters_ != 0 && reserved_ != owner_) barred_ = owner_;
    owner_ = std::thread::id();
    std::vector<void *> &held_here = held_list();
    const auto it = std::find(held_here.begin(), held_here.end(), static_cast<void *>(this));
    if (it != held_here.end()) held_here.erase(it);
    free_.notify_all();
}

// The running thread's list of held locks this lock belongs in.
std::vector<void *> &ThreadLock::held_list() const {
    ThreadState &t = this_thread_state();
    return suspendable_ ? t.reader_locks : t.other_locks;
}

void ThreadLock::throw_lost() const {
    throw ZarnError(std::string("this ") + what_ + " " + lost_ + ": " +
                    (suspendable_ ? "open the file again in this process" : "make a new one in this process"));
}

// Marks the lock lost when this thread holds it (it is being parked).
void ThreadLock::lose_held(const char *why) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (mine() && !lost_) lost_ = why;
    free_.notify_all();
}

// Around fork(): the parent's lock is held by the forking thread; in the
// child, a lock that another thread held is lost, and the condition variable
// is made anew (its waiters do not exist there).
void ThreadLock::before_fork() { mutex_.lock(); }
void ThreadLock::after_fork_in_parent() { mutex_.unlock(); }
void ThreadLock::after_fork_in_child() {
    if (depth_ != 0 && owner_ != std::this_thread::get_id() && !lost_) lost_ = kLostAtFork;
    waiters_ = 0;
    barred_ = std::thread::id();
    new (&free_) std::condition_variable();
    mutex_.unlock();
}

LocksSuspended::LocksSuspended(bool reserve) : failures_(std::uncaught_exceptions()) {
    const std::vector<void *> &held = held_reader_locks();
    if (held.empty()) return;
    const std::vector<void *> locks = held;
    saved_.reserve(locks.size());
    for (void *lock : locks) {
        ReaderLock *l = static_cast<ReaderLock *>(lock);
        saved_.emplace_back(l, l->suspend(reserve));
    }
    std::sort(saved_.begin(), saved_.end());
}

LocksSuspended::~LocksSuspended() noexcept(false) {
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

// ---------------------------------------------------------------- the process's hooks

namespace {

// Whether the main interpreter lists a thread state other than the running
// thread's: asked in a forked child before the interpreter drops the
// others, so it asks nothing that needs the GIL.
bool other_thread_states() noexcept {
    PyThreadState *const mine = PyGILState_GetThisThreadState();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t; t = PyThreadState_Next(t))
        if (t != mine) return true;
    return false;
}

#ifndef _WIN32
void locks_before_fork() {
    shared().registry.lock();
    LockRegistry::for_each(&LockRegistry::before_fork);
}
void locks_after_fork_in_parent() {
    LockRegistry::for_each(&LockRegistry::after_fork_in_parent);
    shared().registry.unlock();
}
// In the child only the forking thread runs, which is its main thread; it
// held the GIL at the fork. The other threads' frames are never unwound
// there, so what they held is never freed: not a leak.
void locks_after_fork_in_child() {
    SharedThreads &s = shared();
    LockRegistry::for_each(&LockRegistry::after_fork_in_child);
    collector_after_fork_in_child();
    s.main_thread.store(PyThread_get_thread_ident());
    s.entered.store(entered_here ? 1 : 0);
    if (other_thread_states()) s.forked_beside_others = true;
    s.registry.unlock();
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

// Where the running interpreter needs it (CPython 3.12.0 to 3.12.2), what
// raising the collector's thresholds takes, made into `c`; false with a
// Python error set.
bool make_thresholds(CollectorPauses &c) {
    if (Py_Version < 0x030C0000 || Py_Version >= 0x030C0300) return true;
    PyObject *gc = PyImport_ImportModule("gc");
    if (!gc) return false;
    c.get_threshold = PyObject_GetAttrString(gc, "get_threshold");
    c.set_threshold = c.get_threshold ? PyObject_GetAttrString(gc, "set_threshold") : nullptr;
    c.unreached = c.set_threshold ? Py_BuildValue("(iii)", INT_MAX, INT_MAX, INT_MAX) : nullptr;
    Py_DECREF(gc);
    return c.unreached != nullptr;
}
void drop_thresholds(CollectorPauses &c) {
    Py_CLEAR(c.get_threshold);
    Py_CLEAR(c.set_threshold);
    Py_CLEAR(c.unreached);
}

}  // namespace

// ---------------------------------------------------------------- the API

ThreadState &this_thread_state() { return per_thread.state; }

void flush_deferred_touch() {
    ByteSource *&source = deferred_touch_source();
    if (!source) return;
    ByteSource *s = source;
    source = nullptr;
    s->flush_touch();
}

void enter_package() noexcept {
    if (!entered_here) [[unlikely]]
        enter_first();
}

bool is_package_module_name(const char *name) noexcept {
    return std::strncmp(name, "zarn_data_access", 16) == 0 && (name[16] == '.' || name[16] == '\0');
}

bool guard_calls(PyObject *module, const OwnKinds &own) {
    PyObject *namespace_ = PyModule_GetDict(module);  // borrowed
    return namespace_ && guard_values(namespace_, own, 0);
}

bool guard_function(PyObject *f) {
    vectorcallfunc *call = vectorcall_of(f);
    return !call || guard_slot(call);
}

bool call_guarded(PyObject *o) {
    vectorcallfunc *call = vectorcall_of(o);
    if (!PyType_Check(o)) return call && *call && is_guard(*call);
    auto *type = reinterpret_cast<PyTypeObject *>(o);
    return (!call || !*call || is_guard(*call)) && (!nanobind_allocation(type) || is_guard(type->tp_new));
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
    ::pthread_atfork(&locks_before_fork, &locks_after_fork_in_parent, &locks_after_fork_in_child);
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
    const ThreadState &t = this_thread_state();
    for (const std::vector<void *> *held : {&t.reader_locks, &t.other_locks})
        for (void *lock : *held) LockRegistry::lose_held(*static_cast<ThreadLock *>(lock), kLostAtExit);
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

// Whether a thread other than the running one has a thread state.
bool other_threads_alive() {
    PyThreadState *me = PyThreadState_Get();
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me)); t;
         t = PyThreadState_Next(t))
        if (t != me) return true;
    return false;
}

#ifdef ZARN_TESTING
void fail_next_allocation(int kind) { failing.at(size_t(kind)) = true; }
#endif

bool exit_begins_beside_other_threads() {
    shared().exit_began.store(true);
    return other_threads_alive();
}

bool exit_handlers_end_beside_other_threads() { return shared().exit_began.load() && other_threads_alive(); }

bool others_hold_objects() noexcept {
    const SharedThreads &s = shared();
    return s.forked_beside_others || s.entered.load() > (entered_here ? 1u : 0u);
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

void pause_collector(size_t depth) { add_pauses(pause_record(this_thread_state()), depth); }

void resume_collector_pause(size_t depth) noexcept {
    if (CollectorPauseRecord *r = this_thread_state().pause) add_pauses(*r, depth);
}

size_t end_collector_pause(size_t depth, bool all) noexcept {
    CollectorPauseRecord *r = this_thread_state().pause;
    return r ? end_pauses(*r, depth, all) : 0;
}

size_t reserve_drop_room(size_t n) {
    ThreadState &t = this_thread_state();
    if (n == 0 || t.reader_locks.empty()) return 0;
#ifdef ZARN_TESTING
    if (allocation_fails(1)) throw std::bad_alloc();
#endif
    t.put_off.reserve(t.put_off.size() + t.put_off_room + n);
    t.put_off_room += n;
    return n;
}

void release_drop_room(size_t n) noexcept { this_thread_state().put_off_room -= n; }

bool put_off_drop(PyObject *o, bool reserved) noexcept {
    ThreadState &t = this_thread_state();
    if (t.reader_locks.empty()) return false;
    if (reserved) {
        --t.put_off_room;
    } else if (t.put_off.size() + t.put_off_room == t.put_off.capacity()) {
        return false;  // no room made for it: dropped at once
    }
    t.put_off.push_back(o);
    return true;
}

void drop_put_off() {
    // One by one, the list keeping its room: a finaliser may put off drops
    // of its own.
    ThreadState &t = this_thread_state();
    while (!t.put_off.empty() && t.reader_locks.empty()) {
        PyObject *o = t.put_off.back();
        t.put_off.pop_back();
        Py_DECREF(o);
    }
}

}  // namespace zarn::py
