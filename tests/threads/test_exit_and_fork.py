"""The process around the library: the interpreter exits while daemon threads
are inside calls, and the process forks while other threads are inside
calls. Each exit runs in a child interpreter under a timeout; each forked
child is waited for under a deadline and killed past it."""

import builtins
import datetime
import importlib.util
import io
import json
import os
import runpy
import sys
import textwrap
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest

import zarnwriter as w
from kit import cache
from kit import memory as M
from kit import timing as T
from kit.conversion import STAND_IN_DIR, TIMEOUT, Conversions
from kit.qual import shared_block_file
from zarn_data_access import converter
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.exception import ZarnException
from zarn_data_access.qual import ChromatogramFilterOption

# The sanitizer runtime's allocator takes no lock around fork(): a child
# forked while another thread of the parent allocates may wait for that
# lock forever, whatever this package does, so the forks beside busy
# threads run on the other builds only.
fork_beside_busy_threads = pytest.mark.skipif(not hasattr(os, "fork") or T.ASAN,
                                              reason="no fork, or a sanitizer allocator that is not fork-safe")


@pytest.fixture(scope="module")
def long_walk(tmp_path_factory):
    return shared_block_file(tmp_path_factory.mktemp("exit") / "long.zarn", 3000, 2000)


@pytest.fixture(scope="module")
def points_file(tmp_path_factory):
    # One spectrum of 1 M points (a zero-filled segment): making its point
    # objects takes long enough to be paced.
    path = tmp_path_factory.mktemp("exit") / "points.zarn"
    path.write_bytes(M._file(M._ms(w.spectrum_block(M.efficient_ms_segment(1 << 20)))))
    return str(path)


@pytest.fixture(scope="module")
def conditions_file():
    # bench_qual's file: its analysis 1 has spectra that carry acquisition
    # conditions of their own, read in Python with the GIL held during the
    # walk; its DAD analysis 0 makes max plots (written once for every suite
    # of a run: it takes seconds, and minutes under the sanitizers).
    bench = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "bench_qual.py")
    write_file = runpy.run_path(bench)["write_file"]
    return cache.cached("bench_qual", write_file, 60000, 200)


# The head of every child: `threads` daemon threads loop `make(i)()` while the
# main thread sleeps `delay` seconds, waits until a daemon thread is in the
# state named (inside caller code the package called, or inside a call that
# holds a file), says whether it is, runs `end`, and ends with status 3.
CHILD = """
import builtins, io, operator, sys, threading, time
from zarn_data_access._internal import _testing
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption

path, conditions, delay, guard = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
ready, kept, inside, makers = [], [], [0], []

def xic_of(handle, mz=ValueRange(100.0, 100.5), analysis=0):
    kept.append(handle)
    ms = handle.get_measurement(0).get_qual_analysis(analysis)
    option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], mz)
    return lambda: ms.get_xic(option)

class Inside:
    # Counts the threads inside caller code that the package called.
    def __enter__(self):
        inside[0] += 1
    def __exit__(self, *exc):
        inside[0] -= 1

def in_state():
    return inside[0] > 0 or any(_testing.reader_lock_held(h._ZarnFile__reader) for h in kept)

class Raw(io.RawIOBase):
    # A caller's own stream over a file's bytes, whose reads sleep.
    def __init__(self, data):
        self.data, self.at = data, 0
    def readable(self):
        return True
    def seekable(self):
        return True
    def seek(self, at, whence=0):
        self.at = at if whence == 0 else (self.at + at if whence == 1 else len(self.data) + at)
        return self.at
    def readinto(self, buffer):
        with Inside():
            time.sleep(0.0005)
            n = len(self.data[self.at:self.at + len(buffer)])
            buffer[:n] = self.data[self.at:self.at + n]
            self.at += n
            return n

def open_through(file, stream):
    # The file opened as ZarnFile opens it, read through stream(its bytes).
    real_open, data = builtins.open, open(file, "rb").read()
    builtins.open = lambda *a, **k: stream(data)
    try:
        return ZarnFile(file)
    finally:
        builtins.open = real_open

{setup}

def loop(work):
    ready.append(1)
    while True:
        work()

for i in range({threads}):
    threading.Thread(target=loop, args=(make(i),), daemon=True).start()
until = time.monotonic() + guard
while len(ready) < {threads} and time.monotonic() < until:
    time.sleep(0.001)
{main}
time.sleep(delay)
def wait_for_state():
    # Sampled once per round: the state may end between two looks.
    while not (seen := in_state()) and time.monotonic() < until:
        time.sleep(0.0002)
    return seen
print("in state" if wait_for_state() else "not in state", flush=True)
{end}
# The print gave the GIL up: the exit begins right after the state is seen again.
wait_for_state()
sys.exit(3)
"""

# Each state's setup defines make(i), the work of daemon thread i.
EXIT_STATES = {
    "a walk without the GIL": dict(setup="make = lambda i: xic_of(ZarnFile(path))"),
    "waiting for the file's lock": dict(
        setup="work = xic_of(ZarnFile(path))\nmake = lambda i: work", threads=3, main="for _ in range(2): work()"),
    "decompressing a streamed segment": dict(
        setup="_testing.set_streamed_content(4096)\nmake = lambda i: xic_of(ZarnFile(path))"),
    "inside a range subclass's callback": dict(setup=textwrap.dedent("""
        class Slow(ValueRange):
            def contains_value(self, value):
                with Inside():
                    time.sleep(0.001)
                    return ValueRange.contains_value(self, value)
        def make(i):
            handle = ZarnFile(path)
            kept.append(handle)
            ms = handle.get_measurement(0).get_qual_analysis(0)
            option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 100.5),
                                              Slow(0.0, 1e9))
            return lambda: ms.get_xic(option)""")),
    "inside a bound's comparison": dict(setup=textwrap.dedent("""
        class Busy(float):
            def __gt__(self, other):
                with Inside():
                    sum(range(200))
                    return float(self) > other
            def __lt__(self, other):
                with Inside():
                    sum(range(200))
                    return float(self) < other
        make = lambda i: xic_of(ZarnFile(path), ValueRange(Busy(100.0), Busy(100.5)))""")),
    "reading through a caller's file-like object": dict(setup=textwrap.dedent("""
        def make(i):
            return xic_of(open_through(path, lambda data: io.BufferedReader(Raw(data), 4096) if i % 2
                                       else io.BytesIO(data)))""")),
    "walking spectra with conditions of their own": dict(
        setup="make = lambda i: xic_of(ZarnFile(conditions), ValueRange(300.0, 400.0), analysis=1)"),
    "get_spectrum of an int subclass whose comparisons sleep": dict(setup=textwrap.dedent("""
        class SlowIndex(int):
            __hash__ = int.__hash__
        for name in ("lt", "le", "gt", "ge", "eq", "ne"):
            def compare(self, other, op=getattr(operator, name)):
                with Inside():
                    time.sleep(0.001)
                    return op(int(self), int(other))
            setattr(SlowIndex, "__%s__" % name, compare)
        def make(i):
            handle = ZarnFile(path)
            kept.append(handle)
            ms = handle.get_measurement(0).get_qual_analysis(0)
            return lambda: [ms.get_spectrum(SlowIndex(k)) for k in range(0, 3000, 97)]""")),
    "a duck-typed option whose properties run Python code": dict(setup=textwrap.dedent("""
        class Option:
            def __init__(self, condition):
                self.condition = condition
            @property
            def acquisition_condition(self):
                with Inside():
                    sum(range(3000))
                    return self.condition
            @property
            def extract_mz_range(self):
                with Inside():
                    sum(range(3000))
                    return ValueRange(100.0, 100.5)
            @property
            def retention_time_range(self):
                with Inside():
                    sum(range(3000))
                    return None
        def make(i):
            handle = ZarnFile(path)
            kept.append(handle)
            ms = handle.get_measurement(0).get_qual_analysis(0)
            option = Option(ms.unique_acquisition_conditions[0])
            return lambda: ms.get_xic(option)""")),
    "a DAD band whose bound's __sub__ sleeps": dict(setup=textwrap.dedent("""
        class Bound(float):
            def __sub__(self, other):
                with Inside():
                    time.sleep(0.001)
                    return float(self) - other
            def __rsub__(self, other):
                with Inside():
                    time.sleep(0.001)
                    return other - float(self)
        def make(i):
            handle = ZarnFile(conditions)
            kept.append(handle)
            dad = handle.get_measurement(0).get_dad_analysis(0)
            band = ValueRange(Bound(210.0), Bound(230.0))
            return lambda: dad.get_max_plot(band, 4.0)""")),
    # The classes made outside nanobind: the daemon threads' first calls
    # into the package are these methods themselves.
    "inside a point's hash, comparison or repr": dict(setup=textwrap.dedent("""
        from zarn_data_access.common import ChromatogramPoint, SpectrumBasedChromatogramPoint, SpectrumPoint
        class SlowField(float):
            def __hash__(self):
                with Inside():
                    time.sleep(0.001)
                    return float.__hash__(self)
            def __eq__(self, other):
                with Inside():
                    time.sleep(0.001)
                    return float(self) == other
            def __repr__(self):
                with Inside():
                    time.sleep(0.001)
                    return float.__repr__(self)
        make = lambda i: lambda: (hash(ChromatogramPoint(SlowField(1.0), 2.0)),
                                  SpectrumPoint(SlowField(1.0), 2.0) == SpectrumPoint(SlowField(1.0), 2.0),
                                  repr(SpectrumBasedChromatogramPoint(1, SlowField(1.0), 2.0, 3.0)))""")),
    "dropping ranges and points whose field's finaliser sleeps": dict(setup=textwrap.dedent("""
        from zarn_data_access.common import SpectrumPoint
        class Dying(float):
            def __del__(self):
                with Inside():
                    time.sleep(0.001)
        def make(i):
            # Made here: dropping them is all the daemon thread does with the package.
            doomed = [ValueRange(Dying(1.0), 2.0) if k % 2 else SpectrumPoint(Dying(1.0), 2.0) for k in range(3000)]
            return lambda: doomed.pop() if doomed else time.sleep(0.001)""")),
    "inside an option class's property": dict(setup=textwrap.dedent("""
        from zarn_data_access.converter import QualOptions
        class SlowOptions(QualOptions):
            def __setattr__(self, name, value):
                with Inside():
                    time.sleep(0.001)
                    object.__setattr__(self, name, value)
            def __getattribute__(self, name):
                if name.startswith("_QualOptions__"):
                    with Inside():
                        time.sleep(0.001)
                return object.__getattribute__(self, name)
        def make(i):
            options = SlowOptions()
            def work():
                options.keep_profile_spectra = not options.keep_profile_spectra
            return work""")),
}


# A daemon thread's first call into the package makes an instance: the class
# makes it before __init__ runs, and on CPython 3.11 a collection may start
# inside that allocation. With the collector's threshold at its lowest, a
# cycle left as garbage just before the call is collected there, and its
# finaliser gives the GIL up until the interpreter ends the thread.
FIRST_CALL_SETUP = textwrap.dedent("""
    import gc
    gc.set_threshold(1)
    first = threading.local()
    class Garbage:
        def __init__(self):
            self.me = self
        def __del__(self):
            # Run where the collection ran: a thread inside its first call stays in it.
            if getattr(first, "call", False):
                with Inside():
                    while True:
                        time.sleep(0.001)
    opened = ZarnFile(path)
    kept.append(opened)
    condition = opened.get_measurement(0).get_qual_analysis(0).unique_acquisition_conditions[0]
    mz = ValueRange(100.0, 100.5)
    def make(i):
        def work():
            first.call = True
            gc.collect()
            Garbage()
            {call}
            first.call = False
        return work""")
FIRST_CLASS_CALLS = {"a range": "ValueRange(1.0, 2.0)", "a file": "ZarnFile(path)",
                     "a filter option": "ChromatogramFilterOption(condition, mz)"}
for made, call in FIRST_CLASS_CALLS.items():
    EXIT_STATES[f"making {made} as the thread's first call"] = dict(setup=FIRST_CALL_SETUP.replace("{call}", call))


def run_child(script, long_walk, conditions_file, delay):
    # The child gives its threads 20 s (scaled) to reach the state; a hang
    # guard of 60 s (scaled: ThreadSanitizer's child takes most of a minute
    # on a loaded machine).
    run = T.run_child([sys.executable, "-c", script, long_walk, conditions_file, str(delay), str(T.scaled(20))], 60,
                      capture_output=True, text=True)
    return run.returncode, run.stderr, run.stdout.strip()


@pytest.mark.parametrize("state", list(EXIT_STATES))
def test_exit_while_daemon_threads_are_inside_calls(long_walk, conditions_file, state):
    # The process ends with the main thread's status, prints nothing, and
    # does so every time, with one thread or two, at several delays; a
    # daemon thread was in the state named when the exit began.
    for threads, delay in [(1, 0.1), (2, 0.2), (1, 0.3), (2, 0.4)]:
        case = {"threads": threads, "main": "", "end": "", **EXIT_STATES[state]}
        assert run_child(CHILD.format(**case), long_walk, conditions_file, delay) == (3, "", "in state")


def test_exit_while_many_daemon_threads_are_inside_calls_of_every_kind(long_walk, conditions_file):
    # 24 daemon threads, each on a file of its own, in every state above at
    # once (the segments streamed).
    setup = "_testing.set_streamed_content(4096)\n" + "\n".join(
        case["setup"] + "\nmakers.append(make)" for case in EXIT_STATES.values() if "main" not in case)
    setup += "\nmake = lambda i: makers[i % len(makers)](i)"
    for delay in (0.1, 0.3):
        script = CHILD.format(setup=setup, threads=24, main="", end="")
        assert run_child(script, long_walk, conditions_file, delay) == (3, "", "in state")


# Daemon threads inside calls that pause the collector: making the point
# objects of a large spectrum (paced: the GIL is given up between batches),
# and reading a file through a caller's own file-like object whose reads
# sleep (caller code run under the file's lock, inside the pause).
PAUSE_STATES = {
    "making point objects": dict(setup=textwrap.dedent("""
        def make(i):
            handle = ZarnFile(path)
            kept.append(handle)
            ms = handle.get_measurement(0).get_qual_analysis(0)
            return lambda: ms.get_spectrum(0).get_spectrum_points()""")),
    "reading through a caller's file-like object": dict(setup=textwrap.dedent("""
        def make(i):
            handle = open_through(conditions, lambda data: io.BufferedReader(Raw(data), 4096))
            kept.append(handle)
            ms = handle.get_measurement(0).get_qual_analysis(1)
            return lambda: [ms.get_spectrum(k).get_spectrum_points() for k in range(i, 60000, 997)]""")),
}

# A cycle of objects with a finaliser, garbage as the exit begins.
FINALISED_AT_EXIT = textwrap.dedent("""
    class Cycle:
        def __init__(self):
            self.me = self
        def __del__(self):
            print("finalised", "before" if "__main__" in sys.modules else "after", "the modules' teardown", flush=True)
    Cycle()""")


@pytest.mark.parametrize("state", list(PAUSE_STATES))
def test_exit_collects_after_a_thread_was_ended_inside_a_pause_of_the_collector(points_file, conditions_file,
                                                                                state):
    # A daemon thread ended (parked) where it paused the collector holds no
    # pause through the exit: the exit's collection, which runs before the
    # modules are torn down, finalises the garbage left.
    for threads, delay in [(1, 0.1), (2, 0.2), (1, 0.3), (2, 0.4)]:
        case = {"threads": threads, "main": "", "end": FINALISED_AT_EXIT, **PAUSE_STATES[state]}
        assert run_child(CHILD.format(**case), points_file, conditions_file, delay) == \
            (3, "", "in state\nfinalised before the modules' teardown")


def test_exit_beside_a_thread_that_never_used_the_package_reports_no_leak(long_walk):
    # The script's globals hold the package's objects while a daemon thread
    # of another library (it never calls the package) is alive. Its frames
    # hold the script's namespace to the end, so the objects outlive the
    # interpreter, as those of a thread inside a call do: no leak is
    # reported. Without that thread the objects are freed as always.
    script = textwrap.dedent("""
        import sys, threading, time
        from zarn_data_access.access import ZarnFile
        from zarn_data_access.common import SpectrumPoint, ValueRange
        handle = ZarnFile(sys.argv[1])
        ms = handle.get_measurement(0).get_qual_analysis(0)
        kept = [ms.get_spectrum(0), ValueRange(1.0, 2.0), SpectrumPoint(1.0, 2.0)]
        def monitor():
            while True:
                time.sleep(0.001)
        if sys.argv[2] == "beside a thread":
            threading.Thread(target=monitor, daemon=True).start()
            time.sleep(0.05)
        sys.exit(3)
    """)
    for beside in ["beside a thread"] * 3 + ["alone"]:
        run = T.run_child([sys.executable, "-c", script, long_walk, beside], 60, capture_output=True, text=True)
        assert (beside, run.returncode, run.stderr) == (beside, 3, "")


# What an exit handler registered before the package's import (so that it
# runs after the package's own hook) does; the threads run functions of the
# script, whose frames hold its globals. A thread start that the interpreter
# refuses at exit (CPython 3.12.0 to 3.12.3) is passed over.
LATE_HANDLERS = {
    "starts a daemon thread that sleeps": "threading.Thread(target=nap, daemon=True).start()",
    "starts a thread through _thread": "_thread.start_new_thread(nap, ())",
    "leaks an instance": "ctypes.pythonapi.Py_IncRef(ctypes.py_object(ValueRange(3.0, 4.0)))",
}


@pytest.mark.parametrize("handler", list(LATE_HANDLERS))
def test_a_thread_started_by_a_late_exit_handler_is_no_leak(handler):
    # The script's objects are kept by the frames of a thread that an exit
    # handler starts after the package's hook ran, not leaked: no report. A
    # real leak is reported as ever.
    script = textwrap.dedent("""
        import _thread, atexit, ctypes, sys, threading, time
        def nap():
            time.sleep(60)
        def late():
            try:
                %s
            except RuntimeError:
                pass
        atexit.register(late)
        from zarn_data_access.common import SpectrumPoint, ValueRange
        kept = [ValueRange(1.0, 2.0), SpectrumPoint(1.0, 2.0)]
        sys.exit(3)
    """) % LATE_HANDLERS[handler]
    for _ in range(2):
        run = T.run_child([sys.executable, "-c", script], 60, capture_output=True, text=True)
        leaked = "nanobind: leaked 1 instances!" in run.stderr
        assert (run.returncode, leaked, run.stderr if not leaked else "") == (3, handler == "leaks an instance", "")


# A finaliser that runs as the interpreter finalizes (a cycle collected
# then) calls use(); a wait is ended after `alarm` s. Each setup defines
# use() and leaves a daemon thread holding the lock that use() takes, in a
# state in which it never gives it up (reached within `guard` s).
FINALISED_USE = """
import builtins, gc, io, signal, sys, threading, time
alarm, guard = {alarm}, {guard}
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption
{setup}
def waited(*args):
    raise TimeoutError
class AtFinalization:
    def __init__(self):
        self.me = self
    def __del__(self, use=use, signal=signal, print=print):
        signal.signal(signal.SIGALRM, waited)
        signal.alarm(alarm)
        try:
            use()
            print("used", flush=True)
        except Exception as e:
            print(type(e).__name__, "at interpreter exit" in str(e), flush=True)
gc.disable()
AtFinalization()  # a cycle, collected as the interpreter finalizes
sys.exit(3)
"""

HELD_AT_EXIT = {
    # Two daemon threads walk the file with a callback, which each takes the
    # GIL for holding the file's lock; the main thread then keeps the GIL, so
    # that a walk waits for it at its next callback (CPython 3.13.8 and
    # later hang a thread that takes it as the interpreter finalizes).
    "a walk waiting for the GIL": textwrap.dedent("""
        handle = ZarnFile(sys.argv[1])
        ms = handle.get_measurement(0).get_qual_analysis(0)
        class Callback(ValueRange):
            def contains_value(self, value):
                return ValueRange.contains_value(self, value)
        option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 100.5),
                                          Callback(0.0, 1e9))
        for _ in range(2):
            threading.Thread(target=lambda: [ms.get_xic(option) for _ in iter(int, 1)], daemon=True).start()
        use = lambda: handle.get_measurement(0)
        time.sleep(0.3)
        sys.setswitchinterval(1000)
        until = time.monotonic() + 0.2
        while time.monotonic() < until:
            pass"""),
    # A daemon thread reads the file through a caller's stream, whose seek
    # (made under the file's lock) sleeps far beyond the exit.
    "a caller's stream that sleeps": textwrap.dedent("""
        inside = threading.Event()
        class Sleepy(io.BytesIO):
            slow = False
            def seek(self, *args):
                if self.slow:
                    inside.set()
                    time.sleep(60)
                return super().seek(*args)
        stream = Sleepy(open(sys.argv[1], "rb").read())
        real_open, builtins.open = builtins.open, lambda *a, **k: stream
        handle = ZarnFile(sys.argv[1])
        builtins.open, stream.slow = real_open, True
        threading.Thread(target=lambda: handle.get_measurement(0).get_qual_analysis(0), daemon=True).start()
        inside.wait(guard)
        use = lambda: handle.get_measurement(0)"""),
    # A daemon thread is inside convert(), holding the converter's lock
    # while the pool's submit waits far beyond the exit.
    "a conversion's submit that waits": textwrap.dedent("""
        from concurrent.futures import ThreadPoolExecutor
        from zarn_data_access import converter
        inside = threading.Event()
        class Pool(ThreadPoolExecutor):
            def submit(self, fn):
                inside.set()
                time.sleep(60)
        converter.ThreadPoolExecutor = Pool
        platform, sys.platform = sys.platform, "win32"
        c = converter.WbnConverter()
        sys.platform = platform
        threading.Thread(target=c.convert, args=("in.raw", "out.zarn", False), daemon=True).start()
        inside.wait(guard)
        use = c.cancel"""),
}


@pytest.mark.serial
@pytest.mark.parametrize("holder", list(HELD_AT_EXIT))
def test_a_finaliser_at_exit_fails_at_once_on_what_a_stopped_thread_holds(long_walk, holder):
    # What a daemon thread holds as the interpreter finalizes (a file, a
    # converter) it never gives up, whether the interpreter ends it, hangs
    # it, or it still sleeps or waits: a finaliser that uses it fails with
    # ZarnException at once instead of waiting.
    script = FINALISED_USE.format(setup=HELD_AT_EXIT[holder], alarm=round(T.scaled(2)), guard=T.scaled(30))
    for _ in range(2):
        run = T.run_child([sys.executable, "-c", script, long_walk], 60, capture_output=True, text=True)
        assert (run.returncode, run.stderr, run.stdout) == (3, "", "ZarnException True\n")


# A waiter for the file of "a caller's stream that sleeps", which the
# finaliser cancels (pthread_cancel, through ctypes) and whose wait it sees
# end before it uses the file: the cancelled wait gives the lock's internal
# mutex up.
CANCELLED_WAITER = HELD_AT_EXIT["a caller's stream that sleeps"] + textwrap.dedent("""
    import ctypes
    from zarn_data_access._internal import _testing
    reader = handle._ZarnFile__reader
    waiter = threading.Thread(target=lambda: handle.get_measurement(0), daemon=True)
    waiter.start()
    while not _testing.reader_lock_waiting(reader):
        time.sleep(0.001)
    def use(cancel=ctypes.CDLL(None).pthread_cancel, ident=ctypes.c_ulong(waiter.ident)):
        cancel(ident)
        while _testing.reader_lock_waiting(reader):
            time.sleep(0.001)
        handle.get_measurement(0)""")


@pytest.mark.serial
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's pthread_cancel")
def test_a_finaliser_at_exit_cancels_a_thread_waiting_for_the_file_and_fails_at_once(long_walk):
    # A thread cancelled in its wait for a file's lock as the interpreter
    # finalizes leaves the lock usable: its wait ends, and the finaliser's
    # use fails at once on what the stopped thread holds, as without it.
    script = FINALISED_USE.format(setup=CANCELLED_WAITER, alarm=round(T.scaled(2)), guard=T.scaled(30))
    for _ in range(2):
        run = T.run_child([sys.executable, "-c", script, long_walk], 60, capture_output=True, text=True)
        assert (run.returncode, run.stderr, run.stdout) == (3, "", "ZarnException True\n")


# A finaliser that runs as the interpreter finalizes reads a file that a
# daemon thread's frame keeps open (it never calls the package): XICs with
# and without a callback, which take the GIL back during the walk, and a
# spectrum's points. Each case's setup runs first.
FINALISER_READS = """
import atexit, gc, sys, threading, time
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption
class Callback(ValueRange):
    def contains_value(self, value):
        return ValueRange.contains_value(self, value)
def read(handle):
    ms = handle.get_measurement(0).get_qual_analysis(0)
    condition = ms.unique_acquisition_conditions[0]
    return ([[(p.retention_time, p.intensity) for p in ms.get_xic(ChromatogramFilterOption(condition, *bounds))]
             for bounds in [(ValueRange(100.0, 100.5),), (ValueRange(100.0, 100.5), Callback(0.0, 1e9))]],
            ms.get_spectrum(7).get_spectrum_points())
handle = ZarnFile(sys.argv[1])
expected = read(handle)
threading.Thread(target=lambda kept=handle: time.sleep(1e6), daemon=True).start()
{setup}
class AtFinalization:
    def __init__(self):
        self.me = self
    def __del__(self, read=read, handle=handle, expected=expected, print=print):
        print("right" if read(handle) == expected else "wrong", flush=True)
gc.disable()
AtFinalization()  # a cycle, collected as the interpreter finalizes
sys.exit(3)
"""
SUB_INTERPRETER = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
sub = interpreters.create()
interpreters.run_string(sub, "x = 1")
"""
FINALISER_CASES = {
    "alone": "",
    "after a sub-interpreter was destroyed": SUB_INTERPRETER + "interpreters.destroy(sub)",
    # CPython 3.11 and 3.12 end the process themselves when one is left.
    "beside a sub-interpreter left": SUB_INTERPRETER,
    "after the exit handlers ran on another thread": textwrap.dedent("""
        runner = threading.Thread(target=atexit._run_exitfuncs)
        runner.start()
        runner.join()"""),
}


@pytest.mark.parametrize("case", list(FINALISER_CASES))
def test_a_finaliser_reads_a_file_as_the_interpreter_finalizes(long_walk, case):
    # The finalizing thread reads right however the process came there:
    # once a sub-interpreter was made (the GIL's own check answers yes on
    # every thread then), or after another thread ran the exit handlers.
    if "sub-interpreter" in case and not any(importlib.util.find_spec(name)
                                            for name in ("_interpreters", "_xxsubinterpreters")):
        pytest.skip("this interpreter makes no sub-interpreters")
    if case == "beside a sub-interpreter left" and sys.version_info < (3, 13):
        pytest.skip("CPython ends the process itself when a sub-interpreter is left at exit")
    script = FINALISER_READS.format(setup=FINALISER_CASES[case])
    run = T.run_child([sys.executable, "-W", "ignore::RuntimeWarning", "-c", script, long_walk], 60,
                      capture_output=True, text=True)
    assert (run.returncode, run.stderr, run.stdout) == (3, "", "right\n")


# A finaliser at exit is the process's first reader of an enumeration's
# member and of a UTC date: what those take from other modules was taken at
# the package's import, since nothing can be imported once the interpreter
# finalizes. CPython 3.13's and 3.14's datetime may fail or crash making a
# timedelta then, and the local zone of a UTC date is made of timedeltas:
# there the date fails with RuntimeError. Opening a file fails with
# RuntimeError too: CPython has dropped builtins.open by then.
FIRST_READS_AT_EXIT = """
import gc, sys
from zarn_data_access.access import ZarnFile
path = sys.argv[1]
measurement = ZarnFile(path).get_measurement(0)
class AtFinalization:
    def __init__(self):
        self.me = self
    def __del__(self, measurement=measurement, print=print, ZarnFile=ZarnFile, path=path):
        print(measurement.instrument_manufacturer.name, flush=True)
        try:
            print(measurement.measurement_date_time.tzinfo is not None, flush=True)
        except RuntimeError as e:
            print(e, flush=True)
        try:
            print(ZarnFile(path), flush=True)
        except RuntimeError as e:
            print(e, flush=True)
gc.disable()
AtFinalization()  # a cycle, collected as the interpreter finalizes
sys.exit(3)
"""


def test_a_finaliser_at_exit_reads_the_first_date_and_member_and_opens_no_file(tmp_path):
    description = w.measurement_description("m", measurement_date_time=w.ticks(datetime.datetime(2020, 1, 2), utc=True),
                                            instrument_manufacturer=7)
    path = tmp_path / "dated.zarn"
    path.write_bytes(w.measurement_file((3, 6, 0), [(description, [])]))
    run = T.run_child([sys.executable, "-c", FIRST_READS_AT_EXIT, str(path)], 60, capture_output=True, text=True)
    date = ("a date in the local zone cannot be made while the interpreter finalizes (CPython 3.13 and 3.14)"
            if (3, 13) <= sys.version_info[:2] <= (3, 14) else "True")
    opened = "a file cannot be opened while the interpreter finalizes"
    assert (run.returncode, run.stderr, run.stdout) == (3, "", f"MANUFACTURER_7\n{date}\n{opened}\n")


# Later still, CPython sets the names of the modules left to None, module by
# module (os, os.path, ..., sys), and an object kept in one is dropped as its
# module is wiped. Opening a file then fails with the same RuntimeError, not
# with a call of None (os.path.exists, or os.stat inside it).
OPEN_AS_A_MODULE_IS_WIPED = """
import os, sys
from zarn_data_access.access import ZarnFile
path = sys.argv[1]
class AtFinalization:
    def __del__(self, ZarnFile=ZarnFile, path=path, write=os.write, str=str):
        try:
            ZarnFile(path)
        except RuntimeError as e:
            write(1, str(e).encode() + b"\\n")
setattr(sys.modules[sys.argv[2]], "at_finalization", AtFinalization())
sys.exit(3)
"""


@pytest.mark.parametrize("module", ["os", "os.path", "sys"])
def test_a_finaliser_opens_no_file_as_a_module_is_wiped_at_exit(tmp_path, module):
    path = tmp_path / "m.zarn"
    path.write_bytes(w.measurement_file((3, 6, 0), [(w.measurement_description("m"), [])]))
    run = T.run_child([sys.executable, "-c", OPEN_AS_A_MODULE_IS_WIPED, str(path), module], 60,
                      capture_output=True, text=True)
    opened = "a file cannot be opened while the interpreter finalizes"
    assert (run.returncode, run.stderr, run.stdout) == (3, "", f"{opened}\n")


@pytest.mark.serial
@pytest.mark.parametrize("registered", ["before", "after"])
def test_exit_handlers_stop_and_join_workers_and_read_their_files(long_walk, registered):
    # While the exit handlers run, every thread runs as it did, whether the
    # handler was registered before the package was imported (it runs after
    # the package's own) or after: a handler stops and joins a daemon
    # worker looping on a file, and reads that file and another one. A
    # second worker, never stopped, loops on until the interpreter ends it.
    # The worker stops within its walk under way: within 2 s (scaled) or
    # four of the walks the main thread timed beside the workers, were
    # that longer (a loaded machine).
    script = textwrap.dedent("""
        import atexit, json, sys, threading, time
        def shutdown():
            began = time.monotonic()
            stop.set()
            worker.join(3 * bound)
            took = time.monotonic() - began
            print(json.dumps([worker.is_alive(), took, bound, len(work()), len(other())]))
        if sys.argv[2] == "before":
            atexit.register(shutdown)
        from zarn_data_access.access import ZarnFile
        from zarn_data_access.common import ValueRange
        from zarn_data_access.qual import ChromatogramFilterOption
        def xic_of(handle):
            ms = handle.get_measurement(0).get_qual_analysis(0)
            option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 100.5))
            return lambda: ms.get_xic(option)
        handles = [ZarnFile(sys.argv[1]) for _ in range(3)]
        work, other, busy = (xic_of(h) for h in handles)
        stop = threading.Event()
        worker = threading.Thread(target=lambda: [work() for _ in iter(stop.is_set, True)], daemon=True)
        worker.start()
        threading.Thread(target=lambda: [busy() for _ in iter(int, 1)], daemon=True).start()
        if sys.argv[2] == "after":
            atexit.register(shutdown)
        time.sleep(0.3)
        began = time.monotonic()
        other()
        bound = max(float(sys.argv[3]), 4 * (time.monotonic() - began))
        sys.exit(3)
    """)
    for _ in range(2):
        run = T.run_child([sys.executable, "-c", script, long_walk, registered, str(T.scaled(2))], 60,
                          capture_output=True, text=True)
        assert (run.returncode, run.stderr) == (3, ""), run
        alive, took, bound, *lengths = json.loads(run.stdout)
        assert not alive, f"the worker did not stop: joined for {3 * bound:.2f} s"
        T.within(took, bound, "stopping and joining the worker")
        assert lengths == [3000, 3000]


@pytest.mark.serial
@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_an_exit_handler_cancels_a_conversion_a_daemon_thread_holds(tmp_path):
    # A daemon thread is inside convert() (the pool's submit waits), holding
    # the converter's lock, when the exit begins; a handler registered
    # before the package was imported lets the submit go on (the pool takes
    # no work at exit: its future is left pending) and cancels the
    # conversion, which takes the lock at once.
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps([["out", "### Start ConversionResult\r\n"], ["out", "ok\r\n"],
                                    ["out", "### End ConversionResult\r\n"]]))
    script = textwrap.dedent("""
        import atexit, os, sys, threading, time
        guard = float(sys.argv[3])
        def shutdown():
            began = time.monotonic()
            leave.set()
            c.cancel()
            print(time.monotonic() - began)
        atexit.register(shutdown)
        from concurrent.futures import Future, ThreadPoolExecutor
        from zarn_data_access import converter
        entered, leave = threading.Event(), threading.Event()
        class Pool(ThreadPoolExecutor):
            def submit(self, fn):
                entered.set()
                leave.wait(guard)
                return super().submit(fn) if not leave.is_set() else Future()
        converter.ThreadPoolExecutor = Pool
        platform, sys.platform = sys.platform, "win32"
        c = converter.WbnConverter()
        sys.platform = platform
        threading.Thread(target=c.convert, args=(sys.argv[1], sys.argv[2], False), daemon=True).start()
        entered.wait(guard)
        sys.exit(3)
    """)
    env = dict(os.environ, PATH=str(STAND_IN_DIR) + os.pathsep + os.environ.get("PATH", ""))
    run = T.run_child([sys.executable, "-c", script, str(scenario), str(tmp_path / "out.zarn"), str(T.scaled(30))],
                      60, capture_output=True, text=True, env=env)
    assert (run.returncode, run.stderr) == (3, ""), run
    T.within(float(run.stdout), T.scaled(5), "cancelling the conversion at exit")


def xic(handle):
    ms = handle.get_measurement(0).get_qual_analysis(0)
    option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 100.5))
    return [(p.retention_time, p.intensity) for p in ms.get_xic(option)]


def forked(child, deadline=30.0):
    """Runs child() in a forked process; its return value is the child's
    exit status (an exception: 99). The child is killed past the deadline."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
        pid = os.fork()
    if pid == 0:
        status = 99
        try:
            status = child()
        finally:
            os._exit(status)
    return wait_for(pid, deadline)


@fork_beside_busy_threads
def test_fork_while_another_thread_reads_the_file(long_walk):
    # In the child, the file that a parent's thread was reading at the fork
    # gives the right result or a ZarnException that says to open it again,
    # every time; close() works on it (the parent's thread may have been
    # inside its stream's seek, whose own lock then stays held in the
    # child), and the file opened again reads. Never a hang.
    handle = ZarnFile(long_walk)
    expected = xic(handle)
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            xic(handle)

    def child():
        outcomes = set()
        for _ in range(2):
            try:
                outcomes.add(0 if xic(handle) == expected else 1)
            except ZarnException as e:
                outcomes.add(10 if "open the file again" in str(e) else 2)
        if len(outcomes) != 1:
            return 4
        outcome = outcomes.pop()
        handle.close()
        if not handle._ZarnFile__reader._KxmFileReader__stream.closed:
            return 5
        with ZarnFile(long_walk) as again:
            return outcome if xic(again) == expected else 3

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        time.sleep(0.05)
        outcomes = []
        for _ in range(12):
            outcomes.append(forked(child))
            time.sleep(0.01)
    finally:
        stop.set()
        T.joined(thread, 30, "the reading thread")
    handle.close()
    assert set(outcomes) <= {0, 10}, outcomes
    assert 10 in outcomes  # the thread held the lock at some fork


def wait_for(pid, deadline=30.0):
    """The exit status of child `pid`, killed past the deadline (scaled;
    "hung/slow: ...")."""
    deadline = T.scaled(deadline)
    until = time.monotonic() + deadline
    while time.monotonic() < until:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return f"hung/slow: the forked child was killed after {deadline:.0f} s"


class GatedRaw(io.RawIOBase):
    """The file's bytes as a caller's own stream, which the package reads
    under the file's lock: once `gate` is set, the reading thread says so
    (`inside`) and waits there, holding the lock, until `leave` is set."""

    def __init__(self, data):
        self.data, self.at = data, 0
        self.gate, self.inside, self.leave = threading.Event(), threading.Event(), threading.Event()

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, at, whence=0):
        self._wait()
        self.at = at if whence == 0 else (self.at + at if whence == 1 else len(self.data) + at)
        return self.at

    def readinto(self, buffer):
        self._wait()
        n = len(self.data[self.at:self.at + len(buffer)])
        buffer[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n

    def _wait(self):
        if self.gate.is_set() and not self.leave.is_set():
            self.inside.set()
            self.leave.wait(T.scaled(30))


@fork_beside_busy_threads
def test_fork_from_a_callback_while_another_thread_holds_the_file(long_walk, monkeypatch):
    # The forking thread's walk suspended its lock for the callback, and
    # another thread took it and was inside its walk at the fork (waiting in
    # the file's own stream, under the lock): in the child, the walk fails
    # with ZarnException when it takes its lock back. The parent's walk goes
    # on and is right.
    with open(long_walk, "rb") as f:
        raw = GatedRaw(f.read())
    monkeypatch.setattr(builtins, "open", lambda *a, **k: raw)
    handle = ZarnFile(long_walk)
    monkeypatch.undo()
    ms = handle.get_measurement(0).get_qual_analysis(0)
    condition = ms.unique_acquisition_conditions[0]
    expected = xic(handle)
    state = {"child": False, "status": None}

    class Forking(ValueRange):
        def contains_value(self, value):
            if state["status"] is None and not state["child"]:
                raw.gate.set()
                other = threading.Thread(target=xic, args=(handle,))
                other.start()
                T.waited(raw.inside, 30, "the other thread inside the stream")
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
                    pid = os.fork()
                if pid == 0:
                    state["child"] = True
                else:
                    state["status"] = wait_for(pid)
                    raw.leave.set()
                    T.joined(other, 30, "the other thread")
            return ValueRange.contains_value(self, value)

    option = ChromatogramFilterOption(condition, ValueRange(100.0, 100.5), Forking(0.0, 1e9))
    try:
        try:
            got = [(p.retention_time, p.intensity) for p in ms.get_xic(option)]
            outcome = 0 if got == expected else 1
        except ZarnException as e:
            outcome = 10 if "open the file again" in str(e) else 2
    except BaseException:
        outcome = 99
        if not state["child"]:
            raise
    finally:
        if state["child"]:
            os._exit(outcome)
    handle.close()
    assert (outcome, state["status"]) == (0, 10)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_fork_while_another_thread_holds_a_converter(monkeypatch, tmp_path):
    # A thread inside convert() holds the converter's lock while the pool's
    # submit runs (here it waits): in the child, cancel() on that converter
    # fails with ZarnException instead of waiting. The parent's run ends
    # as ever.
    monkeypatch.setenv("PATH", str(STAND_IN_DIR) + os.pathsep + os.environ.get("PATH", ""))
    conversions = Conversions(monkeypatch, tmp_path)
    entered, leave = threading.Event(), threading.Event()

    class Pool(ThreadPoolExecutor):
        def submit(self, fn):
            entered.set()
            leave.wait(T.scaled(TIMEOUT))
            return super().submit(fn)

    monkeypatch.setattr(converter, "ThreadPoolExecutor", Pool)
    c = conversions.converter()
    result = [("out", "### Start ConversionResult\r\n"), ("out", "ok\r\n"), ("out", "### End ConversionResult\r\n")]
    started = []
    thread = threading.Thread(target=lambda: started.append(conversions.start(c, *result)))
    thread.start()

    def child():
        try:
            c.cancel()
            return 0
        except ZarnException as e:
            return 10 if "this converter was in use by another thread" in str(e) else 2

    try:
        T.waited(entered, TIMEOUT, "the thread inside convert()")
        status = forked(child)
    finally:
        leave.set()
        T.joined(thread, TIMEOUT, "the converting thread")
    try:
        assert status == 10
        assert T.result(started[0][0], TIMEOUT, "the conversion") == "ok\r\n"
    finally:
        conversions.close()


# The parent forks beside another thread of its own that holds the
# package's objects in its frames, or alone; the child ends as a script
# does (sys.exit), its standard error in a file the parent prints.
FORKED_EXIT = textwrap.dedent("""
    import ctypes, os, sys, tempfile, threading, time
    from zarn_data_access.access import ZarnFile
    from zarn_data_access.common import ValueRange
    from zarn_data_access.qual import ChromatogramFilterOption
    path, case = sys.argv[1], sys.argv[2]
    if case == "beside a thread inside walks":
        def work():
            handle = ZarnFile(path)
            ms = handle.get_measurement(0).get_qual_analysis(0)
            option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 100.5))
            ready.set()
            while True:
                ms.get_xic(option)
        ready = threading.Event()
        threading.Thread(target=work, daemon=True).start()
        ready.wait(60)
    elif case == "beside a thread that holds a file and never calls the package":
        threading.Thread(target=lambda kept=ZarnFile(path): time.sleep(1e6), daemon=True).start()
    else:  # alone, with an instance leaked
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(ValueRange(3.0, 4.0)))
    errors = tempfile.TemporaryFile()
    pid = os.fork()
    if pid == 0:
        os.dup2(errors.fileno(), 2)
        sys.exit(0)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    errors.seek(0)
    print(status, errors.read().decode(), flush=True)
    os._exit(3)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
@pytest.mark.parametrize("case", [
    pytest.param("beside a thread inside walks", marks=fork_beside_busy_threads),
    "beside a thread that holds a file and never calls the package",
    "alone"])
def test_a_forked_child_that_exits_reports_no_leak_of_its_parents_threads(long_walk, case):
    # The objects that the parent's other threads held stay alive in the
    # child, whose copies of those threads never run: not a leak, no
    # report. A child forked alone reports a real leak as ever.
    for _ in range(2):
        run = T.run_child([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKED_EXIT, long_walk, case],
                          60, capture_output=True, text=True)
        status, _, report = run.stdout.partition(" ")
        assert (run.returncode, run.stderr, status) == (3, "", "0")
        assert ("nanobind: leaked 1 instances!" in report if case == "alone" else report == "\n"), report
