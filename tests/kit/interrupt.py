"""Ctrl-C during one long call, in a child interpreter of its own.

`interrupt` runs one named call of kit.memory's CALLS on a file in a fresh
interpreter (opened as kit.memory opens it): once the call has made `checks`
of the core's interruption checks (its progress, whatever the machine's
speed), a native thread sends the process SIGALRM, handled as Python handles
SIGINT (KeyboardInterrupt). The child reports how long after the signal the
call ended and how (KeyboardInterrupt, else the call's own result or error:
it ended first), the longest a Python thread waking every millisecond waited
meanwhile, then makes the same call again on the same objects, and once more
on the file opened anew, and reports whether the two agree.

The latency and the wait are the program's own, which neither a loaded
machine nor a slow moment of it lengthens. The latency is taken two ways,
and the smaller counts: the calling thread's time on a processor from the
signal to the call's end (the kernel's count in /proc/thread-self/
schedstat), and the time the same call made again takes from the core's
interruption check at which the signal was sent to the one at which the
interrupted call ended; to either is added the time the calling thread was
off a processor and not waiting for one (blocked in a system call or a
wait), which neither counts. A wait of the ticking thread is likewise the
smaller of its time less the waits of both threads for a processor, and
the time the call made again takes for the checks made meanwhile plus the
calling thread's blocked time meanwhile. Of the ticking thread's waits for
a processor only those before the wakes that can hold the GIL back count
(see ticker_wait): while a call keeps the GIL, it wakes once a switch
interval to no effect. A call that answers late or keeps the GIL, on a
processor or blocked, is long in every one of them; a machine loaded or
slow for a moment lengthens only some. The raw figures are reported beside
them.

The signal comes from a thread that watches the checks; a loaded machine
may run it only once the call has made its last check, or has ended. The
report says so (`late`): such a run shows nothing of how the call answers
a signal, and is made again.
"""

import json
import sys

from kit import memory as M
from kit import timing as T

# Files of many spectra, each decompressing a segment that is held whole;
# and for the sanitizer builds, where they are long enough, files like
# kit.memory's large ones of a quarter of their size.
MiB = 1 << 20
FILES = dict(M.FILES)
FILES["ms_300_held"] = ("MS, 300 spectra of one segment of 7 MiB each",
                        lambda: M._file(M._ms(*[M.w.spectrum_block(M.efficient_ms_segment(7 * MiB // 8))] * 300)))
FILES["ms_30_held"] = ("MS, 30 spectra of one segment of 7 MiB each",
                       lambda: M._file(M._ms(*[M.w.spectrum_block(M.efficient_ms_segment(7 * MiB // 8))] * 30)))
FILES["ms_64"] = ("MS, one segment of 64 MiB",
                  lambda: M._file(M._ms(M.w.spectrum_block(M.efficient_ms_segment(M.LARGE // 32)))))
FILES["ms_three_64"] = ("MS, three spectra of one segment of 64 MiB each",
                        lambda: M._file(M._ms(*[M.w.spectrum_block(M.efficient_ms_segment(M.LARGE // 32))] * 3)))
FILES["ms_held_192"] = ("MS, one segment of 192 MiB held whole, in 6 KB of RLE blocks",
                        lambda: M._file(M._ms(M.w.spectrum_block(M._declared_segment(M.HELD_768 // 32)))))
FILES["ms_plain_2m"] = ("MS, one uncompressed segment of 2 M points (16 MiB)",
                        lambda: M._file(M._ms(M.w.spectrum_block(M.w.spectrum_plain([0.0] * (M.PLAIN // 4),
                                                                                      [0.0] * (M.PLAIN // 4))))))


_CHILD = M.OPEN + r"""
import bisect, json, os, signal, threading, time

from zarn_data_access._internal import _testing

path, kind, code, checks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])


def summary(result):
    # What a result shows of itself, cheaply: its points' count and the
    # first and last of them, or its text.
    points = getattr(result, "chromatogram_points", result)
    if isinstance(points, list):
        return [len(points), repr(points[:4]), repr(points[-4:])]
    return repr(points)


def run(names):
    try:
        return ["result", summary(eval(code, names))]
    except Exception as e:
        return ["error", type(e).__name__, str(e)]


""" + M.STATUS + r"""

names = open_file(path, kind)
compile(code, "<call>", "eval")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
# The handler Python gives SIGINT, raising KeyboardInterrupt.
signal.signal(signal.SIGALRM, signal.default_int_handler)


def schedstat(path):
    try:
        return os.open(path, os.O_RDONLY)
    except OSError:
        return None


def times(fd):
    # A thread's seconds on a processor and ready to run but waiting for
    # one, and how many times it has been put on one (0 where the kernel
    # does not count them).
    if fd is None:
        return 0.0, 0.0, 0
    ran, waited, runs = os.pread(fd, 100, 0).split()[:3]
    return int(ran) / 1e9, int(waited) / 1e9, int(runs)


main_stat = schedstat(f"/proc/self/task/{threading.get_native_id()}/schedstat")


class Ticker:
    # A Python thread waking every millisecond while a call runs (it has
    # ticked once before the call begins); each tick notes the time, the
    # ticker's wait for a processor, the main thread's time on one and wait
    # for one, the core's interruption checks and the times the ticker was
    # put on a processor.

    def __enter__(self):
        self.ticks, self.stop, self.ticking = [], threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self.tick)
        self.thread.start()
        self.ticking.wait()
        return self

    def tick(self):
        self.own = schedstat("/proc/thread-self/schedstat")
        while not self.stop.is_set():
            _, waited, runs = times(self.own)
            self.ticks.append((time.monotonic(), waited, *times(main_stat)[:2], _testing.interruption_checks(), runs))
            self.ticking.set()
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def last_before(self, when):
        before = [t for t in self.ticks if t[0] <= when]
        return before[-1] if before else None

    def now(self):
        # A tick's figures as of now, taken on the main thread (no checks).
        _, waited, runs = times(self.own)
        return time.monotonic(), waited, *times(main_stat)[:2], None, runs


outcome = {}
names["_testing"] = _testing
with Ticker() as ticker:
    started = time.monotonic()
    first_check = _testing.interruption_checks()
    _testing.signal_after_checks(checks, signal.SIGALRM)
    last = None
    try:
        outcome["ended"] = run(names)
        last = ticker.now()
        _testing.cancel_signal()
        time.sleep(0.1)  # a signal sent as the call ended is answered here
    except KeyboardInterrupt:
        if last is None:
            last = ticker.now()
            outcome["ended"] = ["KeyboardInterrupt"]
    made = _testing.interruption_checks() - first_check
ended, ran = last[0], last[2]
sent, sent_checks = _testing.signal_sent_at(), _testing.signal_sent_checks()
# A call that ended with its own result or error although it made no
# interruption check once the signal was out (or the signal never came: the
# signalling thread, run late by a loaded machine, was cancelled as the call
# ended) had no chance to answer it.
outcome["checks"] = made
outcome["checks_at_signal"] = None if sent is None else sent_checks - first_check
outcome["late"] = outcome["ended"] != ["KeyboardInterrupt"] and (sent is None or sent_checks - first_check >= made)
outcome["call"] = ended - started
with Ticker() as pace:
    began, pace_start = time.monotonic(), _testing.interruption_checks()
    again = run(names)
    outcome["full"] = time.monotonic() - began
finished = began + outcome["full"]


pace_made = [t[4] - pace_start for t in pace.ticks]


def paced(made_before, made_after):
    # The full call's time from the check at which the interrupted call had
    # made `made_before` of them to the one at which it had made `made_after`.
    def reached(made):
        if made <= 0:
            return began
        at = bisect.bisect_left(pace_made, made)
        return pace.ticks[at][0] if at < len(pace_made) else finished
    return reached(made_after) - reached(made_before)


def ticker_wait(a, b):
    # The ticker's seconds between two ticks waiting for a processor that
    # can have held the GIL back, from it or from the main thread: its waits
    # to run after its sleep, once more to ask for the GIL and once to take
    # it (the main thread waits for the GIL while the ticker waits to run),
    # counted as their share of all its waits. Its other wakes, once a
    # switch interval while the GIL stays with the main thread, hold no one
    # back: subtracted whole, a loaded machine's waits for them would hide a
    # call that keeps the GIL.
    waited, runs = b[1] - a[1], b[5] - a[5]
    return waited if runs <= 3 else waited * 3 / runs


def blocked(a, b):
    # The main thread's seconds between two ticks neither on a processor nor
    # waiting for one, less the ticker's waits that held it back: blocked in
    # a system call or a wait (all of them where the kernel does not count).
    return max(0.0, b[0] - a[0] - (b[2] - a[2]) - (b[3] - a[3]) - ticker_wait(a, b))


# Each wait of the ticker for the GIL, as the ticker's own: the smaller of
# the time less the two threads' waits for a processor (a loaded machine;
# the ticker's as ticker_wait counts them), and the full call's time for
# the checks made meanwhile (its progress, whatever a slow moment of the
# machine) plus the main thread's blocked time, which makes no checks.
during = [(b[0] - a[0], min(b[0] - a[0] - ticker_wait(a, b) - (b[3] - a[3]),
                            paced(a[4] - first_check, b[4] - first_check) + blocked(a, b)))
          for a, b in zip(ticker.ticks, ticker.ticks[1:]) if b[0] > started and a[0] < ended]
outcome["raw_gap"] = max([raw for raw, _ in during] or [0.0])
outcome["gap"] = max([own for _, own in during] or [0.0])
outcome["latency"] = outcome["raw_latency"] = None
if sent is not None:
    # The main thread's time on a processor since the last tick before the
    # signal, and the full call's time from the check at which the signal
    # was sent to the one at which the interrupted call ended; either, plus
    # the main thread's blocked time since that tick.
    tick = ticker.last_before(sent)
    outcome["raw_latency"] = ended - sent
    outcome["cpu_latency"] = ran - tick[2] if tick and main_stat is not None else ended - sent
    outcome["paced_latency"] = paced(checks, made)
    outcome["blocked_latency"] = blocked(tick, last) if tick and main_stat is not None else 0.0
    outcome["latency"] = min(outcome["cpu_latency"], outcome["paced_latency"]) + outcome["blocked_latency"]
fresh = run(open_file(path, kind))
outcome["same"] = again == fresh
outcome["again"] = again
outcome["peak"] = status("VmHWM") - base
print(json.dumps(outcome))
"""


# The runs of the child that `interrupt` makes at most while the signal
# comes late.
RUNS = 3


def processor_wait(native_id=None):
    """The seconds a thread of this process (this one, or the one of
    `native_id`) has spent ready to run but waiting for a processor, as the
    kernel counts them; 0.0 where it does not. A wait on a loaded machine
    less this is the wait the program made."""
    path = "/proc/thread-self/schedstat" if native_id is None else f"/proc/self/task/{native_id}/schedstat"
    try:
        with open(path) as f:
            return int(f.read().split()[1]) / 1e9
    except OSError:
        return 0.0


def interrupt(path, call, checks, timeout=600, env=None, code=None):
    """Runs CALLS[call] on the file at `path` in a child interpreter and sends
    it the signal once the call has made `checks` interruption checks;
    returns the child's report: `ended` (["KeyboardInterrupt"], or
    ["result", ...] / ["error", ...] when the call ended first), `latency`
    (seconds from the signal to the call's end, the smaller of
    `cpu_latency`, the calling thread's time on a processor, and
    `paced_latency`, the full call's time for as many interruption checks,
    plus `blocked_latency`, the calling thread's time blocked meanwhile;
    None when no signal was sent), `call` (seconds the call ran), `gap` (the
    longest seconds a Python thread waited for the GIL meanwhile, as the
    program's own wait; `raw_latency` and `raw_gap` are the seconds as the
    clock counts them), `full` (seconds the call
    made again ran to its end), `same` (the call made again on the same
    objects and on the file opened anew agree), `again` (that result) and
    `peak` (the peak of resident memory over all three calls above the
    state before them), `checks` (the interruption checks the call made),
    `checks_at_signal` (those it had made once the signal was out: the
    `checks` asked for, or more where the signal came late; None when no
    signal was sent) and `late` (the call ended with its own result or
    error and made no check once the signal was out, or the signal never
    came: the run says nothing of how the call answers one). `code`, when
    given, is made instead of the call's own code (on the file opened for
    that call; it sees `_testing` as well). A late run is made again, up to
    RUNS runs in all, and the last one's report is returned. A child is
    killed, failing the test, past `timeout` seconds (scaled to the
    build)."""
    _, kind, own = M.CALLS[call]
    code = code or own
    for _ in range(RUNS):
        run = T.run_child([sys.executable, "-c", _CHILD, path, kind, code, str(checks)], timeout,
                          capture_output=True, text=True, env=env)
        if run.returncode != 0 or not run.stdout.strip():
            raise RuntimeError(f"the child interrupting {call} on {path} failed ({run.returncode}):\n{run.stderr}")
        report = json.loads(run.stdout.strip().splitlines()[-1])
        if not report["late"]:
            break
    return report


def write_files(folder, names):
    """Writes the files named (of FILES) into `folder`; returns {name: path}."""
    return M.write_files(folder, names, FILES)
