// The converter module's run state (one WbnConverter's and one run's), shared
// by its two sources: module.cpp (the option classes, the class,
// the command line, the loading) and runs.cpp (running the
// converter program, and ending the programs at the interpreter's exit).
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support.hpp"

namespace zarn::py::converting {

namespace nb = nanobind;

// The module, whose attributes hold what the bindings look up at each use;
// it lives as long as the process.
inline nb::handle g_module;

inline nb::object global(const char *name) { return g_module.attr(name); }

inline nb::str text(const char *s) { return nb::str(s); }

// Raises WbnConverterException with one argument, the message.
[[noreturn]] inline void raise_conversion_error(nb::handle message) {
    nb::object type = global("WbnConverterException");
    nb::object error = type(message);
    PyErr_SetObject(type.ptr(), error.ptr());
    throw nb::python_error();
}

[[noreturn]] inline void raise_conversion_error(const char *message) { raise_conversion_error(text(message)); }

// Runs f and drops any failure: for clean-up steps that must not stop the
// ones after them.
template <typename F>
void quietly(F &&f) noexcept {
    try {
        f();
    } catch (...) {}
}

// One conversion run. Its cancelled flag and its process are its own, so that
// a run that is ending never acts on the next one.
struct Run {
    Run(uint64_t number, bool overwrite) : number(number), overwrite(overwrite) {}
    const uint64_t number;
    // The caller let the program replace a file already at the destination.
    const bool overwrite;
    // A file at the destination that this run must leave alone: it was there
    // before the program started, and the program was not let replace it.
    bool keep_destination = true;
    bool cancelled = false;  // guarded by Converter::mutex
    nb::object process;      // guarded; unset until the program has started
    nb::object pool;         // the pool the run was submitted to, if any
    // The interpreter's exit killed the program: the run ends as cancelled.
    std::atomic<bool> ended_at_exit{false};
};

// The run state of one WbnConverter. The object's fields under their
// class-qualified names (_WbnConverter__is_converting and so on) show this
// state; they are written under the same lock.
struct Converter {
    // The lock of the run state, taken through a StateLock. Recursive: the
    // holder runs interpreter code (a field's setattr, the pool's factory and
    // submit) that may call cancel() or convert() on the same object from the
    // same thread, which must not wait for itself.
    ConverterLock mutex;
    std::shared_ptr<Run> current;  // the run that holds the busy flag
    nb::object executor;           // the worker pool, or unset
    uint64_t runs = 0;             // number of the newest run

    // For the collector, without the lock: it runs with the GIL held, and
    // these fields change only with the GIL held, never half-way while
    // interpreter code runs. It clears a converter only when nothing
    // outside its cycle holds it, so no call or run uses it then (a run's
    // task holds the converter).
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(executor.ptr());
        if (current) {
            Py_VISIT(current->process.ptr());
            Py_VISIT(current->pool.ptr());
        }
        return 0;
    }
    void clear() {
        executor.reset();
        current.reset();
    }
};

// Holds the converter's lock (its ConverterLock) for its lifetime. Another
// thread may hold it while it runs interpreter code, so the wait happens
// without the interpreter lock.
class StateLock {
public:
    explicit StateLock(ConverterLock &mutex) : mutex_(mutex) { take_lock(mutex_); }
    ~StateLock() { mutex_.unlock(); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    ConverterLock &mutex_;
};

inline Converter &state_of(nb::handle self) { return nb::cast<Converter &>(self); }

// Shows the run state in the object's field. Best effort: a field that
// cannot be written never stops a kill, a reap or a shutdown.
inline void set_field(nb::handle self, const char *field, nb::handle value) {
    quietly([&] { nb::setattr(self, (std::string("_WbnConverter__") + field).c_str(), value); });
}

inline void show_busy(nb::handle self, bool busy) { set_field(self, "is_converting", nb::bool_(busy)); }

inline void kill_if_running(nb::handle process) {
    if (process.attr("poll")().is_none()) process.attr("kill")();
}

// ----------------------------------------------- the runs (runs.cpp)

// Registers, once, the hook that ends the programs as the interpreter's exit
// begins; an interrupt during the registration reaches the caller, and the
// next call registers it.
void register_exit_hook_once();
// The command line that the program's C runtime splits back into the given
// arguments (text, bytes or path objects).
nb::object windows_command_line_of(nb::handle arguments);
// One run, on the worker thread (or the caller's, when __execute is called
// directly). Returns the result text or raises the run's failure.
nb::object execute(nb::handle self, const std::shared_ptr<Run> &run, nb::handle cmd_and_params,
                   nb::handle dest_file_path);
// Accepts a run and submits it to the worker pool; returns its future.
// `overwrite`: the program may replace a file already at the destination.
nb::object submit_run(nb::handle self, nb::handle args, nb::handle dest_path, bool overwrite);
// Cancels the run in progress, if any.
void cancel(nb::handle self);

}  // namespace zarn::py::converting
