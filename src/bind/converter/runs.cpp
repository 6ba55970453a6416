// zarn_data_access.converter's runs: one conversion runs the converter
// program on a worker thread, reads its output (progress to the callback,
// the result block as the result) and ends it, or ends with cancel(); and as
// the interpreter's exit begins, every program still running is ended as
// cancel() ends it (the exit). The run state is in converter.hpp.
#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif
// On Linux the programs die with the thread that started them (see
// dies_with_starter), but not in builds with AddressSanitizer, whose
// allocator a child forked beside busy threads may wait for forever: that
// needs a fork, where a plain start spawns the program without one.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZARN_ASAN 1
#endif
#if defined(__linux__) && !defined(ZARN_ASAN)
#define ZARN_DIES_WITH_STARTER 1
#endif
#ifdef ZARN_DIES_WITH_STARTER
#include <sys/prctl.h>

#include <csignal>
#endif

#include "conversion/conversion.hpp"
#include "converter/converter.hpp"

namespace conv = zarn::conversion;

namespace zarn::py::converting {

using namespace nb::literals;

// -------------------------------------------------------------------- the exit

namespace {

// The programs that runs have started and not yet reaped, for the
// interpreter's exit, which ends them without the converters' locks: a
// thread may hold one for as long as caller code it runs takes. Entries are
// added and removed with the GIL held; the mutex is never held while Python
// code runs (an entry's references are dropped after it is let go).
struct RunningProgram {
    std::shared_ptr<Run> run;
    nb::object process;
    long owner;  // the process that started it: a forked child ends none of its parent's
};

struct RunningPrograms {
    std::mutex mutex;
    std::vector<RunningProgram> programs;
    std::atomic<bool> exiting{false};  // raised by end_programs_at_exit
};

// Made as the module loads and never freed: exit hooks and the runs'
// threads may use it to the end.
RunningPrograms *const programs_running = new RunningPrograms();
RunningPrograms &running_programs() { return *programs_running; }

long this_process() {
#ifdef _WIN32
    return 0;  // no fork
#else
    return long(::getpid());
#endif
}

// Kills a run's program, as cancel() does, when the interpreter's exit has
// begun. The exit's hook and the run check each other's step in opposite
// order around the mutex, so one of them ends the program.
void end_if_exiting(Run &run, nb::handle process) {
    if (!running_programs().exiting.load()) return;
    run.ended_at_exit.store(true);
    quietly([&] { kill_if_running(process); });
}

void add_running(const std::shared_ptr<Run> &run, nb::handle process) {
    RunningPrograms &r = running_programs();
    {
        const std::lock_guard<std::mutex> guard(r.mutex);
        r.programs.push_back({run, nb::borrow(process), this_process()});
    }
    end_if_exiting(*run, process);
}

void remove_running(const Run &run) {
    RunningPrograms &r = running_programs();
    std::vector<RunningProgram> gone;
    {
        const std::lock_guard<std::mutex> guard(r.mutex);
        for (auto it = r.programs.begin(); it != r.programs.end();) {
            if (it->run.get() == &run) {
                gone.push_back(std::move(*it));
                it = r.programs.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Called as the interpreter's exit begins, before it joins the threads that
// are not daemons (the pools' workers among them): ends every conversion as
// cancel() does, so that the exit does not wait for the programs, and lets no
// program start from then on. A program that outlives the exit anyway (the
// exit interrupted before this, or the process killed) is ended by the
// kernel where the platform offers it (dies_with_starter).
void end_programs_at_exit() {
    RunningPrograms &r = running_programs();
    r.exiting.store(true);
    std::vector<RunningProgram> programs;
    {
        const std::lock_guard<std::mutex> guard(r.mutex);
        for (const RunningProgram &p : r.programs)
            if (p.owner == this_process()) programs.push_back(p);
    }
    for (RunningProgram &p : programs) {
        p.run->ended_at_exit.store(true);
        // A second try when Ctrl-C lands in the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                kill_if_running(p.process);
                break;
            } catch (...) {}
        }
    }
}

}  // namespace

void register_exit_hook_once() {
    static bool done = false;
    if (done) return;
    // The threading module's own exit hooks run before it joins the threads,
    // the last registered first: this one runs before the pools' hook, which
    // joins their workers. Without it, an ordinary exit hook: the exit then
    // waits for the programs, but ends them after.
    try {
        nb::object hook = guarded_function(&end_programs_at_exit);
        nb::object threading = nb::module_::import_("threading");
        if (nb::hasattr(threading, "_register_atexit"))
            threading.attr("_register_atexit")(hook);
        else
            nb::module_::import_("atexit").attr("register")(hook);
    } catch (nb::python_error &e) {
        // An interrupt (KeyboardInterrupt, SystemExit) fails the import, and
        // the next import registers the hook; a registration refused (the
        // interpreter exiting) leaves the exit without it.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (...) {}
    done = true;
}

// -------------------------------------------------------------------- the runs

namespace {

// Shuts a pool down without waiting, dropping a task it has not started.
void shut_down(nb::handle pool) {
    if (!pool.is_valid() || pool.is_none()) return;
    pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
}

// A line of output as text; `bytes` is given the line's bytes, empty at the
// end of the stream.
nb::object decode_line(nb::handle raw, std::string_view &bytes) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw nb::python_error();
    bytes = std::string_view(data, size_t(size));
    return checked(PyUnicode_DecodeUTF8(data, size, "strict"));
}

// One progress value to the callback. Nothing here may stop the run: a line
// that is no number, a failing property or a failing callback is passed over.
void report_progress(nb::handle self, const std::string &value_text) {
    quietly([&] {
        nb::object value_str =
            checked(PyUnicode_DecodeUTF8(value_text.data(), Py_ssize_t(value_text.size()), "strict"));
        nb::object value = checked(PyFloat_FromString(value_str.ptr()));
        if (!nb::getattr(self, "progress_report_callback").is_none())
            nb::getattr(self, "progress_report_callback")(value);
    });
}

}  // namespace

// The command line that the program's C runtime splits back into the given
// arguments (text, bytes or path objects). Text that is not valid Unicode
// (lone surrogates) passes through unchanged.
nb::object windows_command_line_of(nb::handle arguments) {
    nb::object fsdecode = global("os").attr("fsdecode");
    std::vector<std::string> args;
    for (nb::handle argument : arguments) {
        nb::object decoded = fsdecode(argument);
        nb::object utf8 = checked(PyUnicode_AsEncodedString(decoded.ptr(), "utf-8", "surrogatepass"));
        args.emplace_back(PyBytes_AS_STRING(utf8.ptr()), size_t(PyBytes_GET_SIZE(utf8.ptr())));
    }
    const std::string line = conv::windows_command_line(args);
    return checked(PyUnicode_DecodeUTF8(line.data(), Py_ssize_t(line.size()), "surrogatepass"));
}

namespace {

#ifdef ZARN_DIES_WITH_STARTER
// Runs in the program's process between fork and exec: the kernel kills the
// program when the thread that started it ends, which it does at the latest
// when this process ends, however it ends (a kill included). That thread is
// the run's, which waits for the program to end before it goes on, so it
// outlives the program unless the process itself ends.
nb::object dies_with_starter() {
    const pid_t starter = ::getpid();
    return guarded_function([starter] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The process ended before the signal was asked for.
        if (::getppid() != starter) ::_exit(1);
    });
}
#endif

// Starts the program with its standard output piped and its standard error
// sent to `stderr_io`. No handle of this process passes to the child but its
// own three.
nb::object start_program(nb::handle cmd_and_params, nb::handle stderr_io) {
    nb::object subprocess = global("subprocess");
#ifdef _WIN32
    // Handed over as one command line, quoted for the program's C runtime.
    nb::object args = windows_command_line_of(cmd_and_params);
#else
    nb::object args = nb::borrow(cmd_and_params);
#endif
    try {
        nb::object popen = nb::getattr(subprocess, "Popen");
        nb::object pipe = nb::getattr(subprocess, "PIPE");
#ifdef ZARN_DIES_WITH_STARTER
        return popen(args, "stdout"_a = pipe, "stderr"_a = stderr_io, "close_fds"_a = true,
                     "preexec_fn"_a = dies_with_starter());
#else
        return popen(args, "stdout"_a = pipe, "stderr"_a = stderr_io, "close_fds"_a = true);
#endif
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError)) raise_conversion_error(conv::kStartFailureMessage);
        throw;
    }
}

bool is_newest(Converter &c, const Run &run) { return run.number == c.runs; }

bool cancelled(Converter &c, const Run &run) {
    StateLock lock(c.mutex);
    return run.cancelled;
}

// The guarded part of a run: reads the program's output until it ends and
// the program has exited. Progress goes to the callback; the result block's
// lines become the result text. Output on standard error fails the run, and
// so does a non-zero exit code when no whole result block was written.
nb::object read_output(nb::handle self, Run &run, nb::handle stderr_io, nb::object &exit_code) {
    nb::handle process = run.process;
    conv::OutputProtocol protocol;
    nb::list result_lines;
    nb::object readline = process.attr("stdout").attr("readline");
    for (;;) {
        std::string_view bytes;
        nb::object raw = readline();
        nb::object line = decode_line(raw, bytes);
        if (bytes.empty()) break;
        const conv::LineUse use = protocol.feed(bytes);
        if (use.progress) report_progress(self, conv::without_crlf_pairs(bytes));
        if (use.result) result_lines.append(line);
    }
    process.attr("wait")();

    nb::list error_lines;
    stderr_io.attr("seek")(0);
    for (;;) {
        std::string_view bytes;
        nb::object raw = stderr_io.attr("readline")();
        nb::object line = decode_line(raw, bytes);
        if (bytes.empty()) break;
        error_lines.append(line);
    }
    exit_code = process.attr("returncode");

    nb::object linesep = global("os").attr("linesep");
    nb::object result = checked(PyUnicode_Join(linesep.ptr(), result_lines.ptr()));
    {
        Converter &c = state_of(self);
        StateLock lock(c.mutex);
        if (is_newest(c, run)) set_field(self, "conversion_result", result);
    }
    if (nb::len(error_lines) != 0) raise_conversion_error(checked(PyUnicode_Join(linesep.ptr(), error_lines.ptr())));
    if (compare(exit_code, nb::int_(0), Py_NE) && !protocol.has_result_block()) {
        nb::str message = nb::str("wbnc.exe ended with exit code {} and wrote no conversion result.").format(exit_code);
        raise_conversion_error(message);
    }
    return result;
}

// Ends a run's hold on the converter: the busy flag, the pool it was given,
// and the shown cancelled flag once a cancellation has been reported.
// Returns the pool to shut down and whether the run was cancelled.
std::pair<nb::object, bool> release(nb::handle self, Run &run) {
    Converter &c = state_of(self);
    StateLock lock(c.mutex);
    nb::object pool;
    if (c.current.get() == &run) {
        c.current.reset();
        show_busy(self, false);
    }
    if (run.pool.is_valid() && c.executor.is(run.pool)) {
        pool = std::move(c.executor);
        set_field(self, "executor", nb::none());
    }
    if (run.cancelled && is_newest(c, run)) set_field(self, "is_cancelled", nb::bool_(false));
    return {std::move(pool), run.cancelled};
}

// Whether the destination is a file the run must not delete. When that
// cannot be told, the file is kept.
bool must_keep_destination(const Run &run, nb::handle dest_file_path) {
    if (run.overwrite) return false;
    bool exists = true;
    quietly([&] { exists = truth(global("os").attr("path").attr("lexists")(dest_file_path)); });
    return exists;
}

// Kills the program if it still runs, reaps it and closes its pipe. After an
// unexpected failure, a program that had to be killed may have left a partial
// destination file: it is deleted, unless the run was cancelled or the file
// is the caller's own from before the run.
void end_program(Converter &c, Run &run, nb::handle exit_code, nb::handle dest_file_path) {
    nb::handle process = run.process;
    bool still_running = false;
    quietly([&] { still_running = process.attr("poll")().is_none(); });
    if (still_running) {
        quietly([&] {
            process.attr("kill")();
            process.attr("wait")();
        });
    }
    quietly([&] { process.attr("stdout").attr("close")(); });
    remove_running(run);
    if (!still_running || run.keep_destination || !compare(exit_code, nb::int_(0), Py_NE)) return;
    // The file may stay locked for a moment after the program has gone.
    for (int attempt = 0; attempt < 100 && !cancelled(c, run); ++attempt) {
        try {
            global("os").attr("remove")(dest_file_path);
            return;
        } catch (const nb::python_error &) {}
        quietly([&] { global("time").attr("sleep")(0.1); });
    }
}

}  // namespace

// One run, on the worker thread (or the caller's, when __execute is called
// directly). Returns the result text or raises the run's failure.
nb::object execute(nb::handle self, const std::shared_ptr<Run> &run, nb::handle cmd_and_params,
                   nb::handle dest_file_path) {
    Converter &c = state_of(self);
    if (cancelled(c, *run) || running_programs().exiting.load()) {
        // Cancelled before the program started, or the interpreter exits: it
        // never starts.
        quietly([&] { shut_down(release(self, *run).first); });
        raise_conversion_error("Cancelled.");
    }

    nb::object stderr_io, process;
    try {
        stderr_io = global("tempfile").attr("TemporaryFile")();
        // Noted before the program can create or replace the file.
        run->keep_destination = must_keep_destination(*run, dest_file_path);
        process = start_program(cmd_and_params, stderr_io);
        add_running(run, process);
        StateLock lock(c.mutex);
        run->process = process;
        if (is_newest(c, *run)) set_field(self, "process", run->process);
    } catch (...) {
        if (process.is_valid()) {
            // Started, but the converter's lock was lost (a fork): it is
            // not left running.
            quietly([&] {
                process.attr("kill")();
                process.attr("wait")();
            });
            remove_running(*run);
        }
        if (stderr_io.is_valid()) quietly([&] { stderr_io.attr("close")(); });
        StateLock lock(c.mutex);
        if (c.current == run) {
            c.current.reset();
            show_busy(self, false);
        }
        throw;
    }
    // A cancel that came while the program was being started.
    if (cancelled(c, *run)) quietly([&] { kill_if_running(run->process); });

    nb::object exit_code = nb::int_(0);
    nb::object result;
    std::exception_ptr failure;
    try {
        result = read_output(self, *run, stderr_io, exit_code);
    } catch (nb::python_error &e) {
        if (PyObject_IsInstance(e.value().ptr(), global("WbnConverterException").ptr()) == 1 ||
            !e.matches(PyExc_Exception)) {
            failure = std::current_exception();
        } else {
            exit_code = nb::int_(1);
            try {
                nb::object reason = checked(PyObject_Str(e.value().ptr()));
                raise_conversion_error(checked(PyUnicode_Concat(text("Command interrupted. ").ptr(), reason.ptr())));
            } catch (...) {
                failure = std::current_exception();
            }
        }
    } catch (const std::exception &e) {
        exit_code = nb::int_(1);
        try {
            raise_conversion_error((std::string("Command interrupted. ") + e.what()).c_str());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    quietly([&] { stderr_io.attr("close")(); });

    end_program(c, *run, exit_code, dest_file_path);
    auto released = release(self, *run);
    quietly([&] { shut_down(released.first); });
    if (released.second || run->ended_at_exit.load()) raise_conversion_error("Cancelled.");
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Accepts a run and submits it to the worker pool; returns its future.
// `overwrite`: the program may replace a file already at the destination.
nb::object submit_run(nb::handle self, nb::handle args, nb::handle dest_path, bool overwrite) {
    nb::list params;
    params.append(text(conv::kProgramName));
    params.attr("extend")(args);

    Converter &c = state_of(self);
    nb::object future, broken_pool;
    std::exception_ptr failure;
    {
        StateLock lock(c.mutex);
        if (c.current) raise_conversion_error("Already converting.");
        auto run = std::make_shared<Run>(++c.runs, overwrite);
        c.current = run;
        try {
            show_busy(self, true);
            set_field(self, "is_cancelled", nb::bool_(false));
            if (!c.executor.is_valid()) {
                c.executor = global("ThreadPoolExecutor")(1);
                set_field(self, "executor", c.executor);
            }
            // A cancel() from the executor field's setattr has taken the pool.
            if (!c.executor.is_valid()) raise_conversion_error("Cancelled.");
            run->pool = c.executor;
            nb::object task = guarded_function([self = nb::borrow(self), run, params, dest = nb::borrow(dest_path)] {
                return execute(self, run, params, dest);
            });
            future = c.executor.attr("submit")(task);
        } catch (...) {
            // Not accepted after all: the object is free again, and the pool,
            // which may be the cause, is dropped.
            failure = std::current_exception();
            if (c.current == run) {
                c.current.reset();
                show_busy(self, false);
            }
            broken_pool = std::move(c.executor);
            set_field(self, "executor", nb::none());
        }
    }
    if (failure) {
        quietly([&] { shut_down(broken_pool); });
        std::rethrow_exception(failure);
    }
    return future;
}

void cancel(nb::handle self) {
    Converter &c = state_of(self);
    nb::object process, pool;
    {
        StateLock lock(c.mutex);
        if (!c.current) return;
        std::shared_ptr<Run> run = std::move(c.current);
        run->cancelled = true;
        process = run->process;
        pool = std::move(c.executor);
        show_busy(self, false);
        set_field(self, "is_cancelled", nb::bool_(true));
        set_field(self, "executor", nb::none());
    }
    // A run whose program has not started yet sees the flag and never starts it.
    if (process.is_valid()) quietly([&] { kill_if_running(process); });
    quietly([&] { shut_down(pool); });
}

}  // namespace zarn::py::converting
