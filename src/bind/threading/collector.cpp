// The collector under a reader lock: each thread's pauses of the cyclic
// garbage collector, and the drops put off to the end of its last lock
// (runtime.hpp).
#include <array>
#include <climits>
#include <new>
#include <utility>

#include "threading/runtime.hpp"

namespace zarn::py {

namespace {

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

}  // namespace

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

// ---------------------------------------------------------------- the API

#ifdef ZARN_TESTING
void fail_next_allocation(int kind) { failing.at(size_t(kind)) = true; }
#endif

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
