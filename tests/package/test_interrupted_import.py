"""A Ctrl-C anywhere in the package's first import reaches the caller as
itself, and the next import in the same process makes the package, which
reads. Each interruption runs in a process forked for it."""

import concurrent.futures
import sys

import pytest

from kit import timing as T
from kit.imports import READ_SAMPLE, sample_file

# The child imports the libraries the package imports, then, for each N of
# FIRST, FIRST + STEP, ... up to LAST, forks a process that imports the
# package and is interrupted in that import: by HOW "call", with a tracer
# raising KeyboardInterrupt (as a signal handler does) at the N-th call of
# Python code, up to the number of calls the import makes; by HOW "timer",
# with SIGALRM, whose handler raises KeyboardInterrupt, sent N / LAST of the
# import's time in (wherever the import then is: in C code, the signal is
# handled at the next Python instruction). The process then imports the
# package again and reads. Each prints N, what the first import gave, the
# calls it made and the read (or the error the second import or the read
# raised). An interrupt that CPython drops (in a weak reference's callback
# of the import system) lets the first import finish.
INTERRUPTED_IMPORTS = READ_SAMPLE + """
import importlib, os, signal, sys, time
import concurrent.futures, dateutil.tz, enum, subprocess, tempfile, typing
path, how, first, step, last = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
NAMES = ("zarn_data_access.access", "zarn_data_access.converter")
def attempt(n, whole):
    sys.unraisablehook = lambda report: None
    calls = 0
    def trace(frame, event, arg):
        nonlocal calls
        if event == "call":
            calls += 1
            if how == "call" and calls == n:
                sys.settrace(None)
                raise KeyboardInterrupt
    def alarm(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, alarm)
    began = time.perf_counter()
    try:
        try:
            sys.settrace(trace)
            if how == "timer" and n:
                signal.setitimer(signal.ITIMER_REAL, whole * n / last)
            for name in NAMES:
                importlib.import_module(name)
            got = "imported"
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except BaseException as e:  # the signal may come as the timer is stopped
        got = type(e).__name__
    sys.settrace(None)
    took = time.perf_counter() - began
    try:
        for name in NAMES:
            importlib.import_module(name)
        read = read_sample(path)
    except BaseException as e:
        read = repr(e)
    return f"{n} {got} {calls} {took} {read}"
def forked(n, whole=0.0):
    out, into = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(out)
        try:
            line = attempt(n, whole)
        except BaseException as e:
            line = f"{n} {e!r}"
        os.write(into, (line + "\\n").encode())
        os._exit(0)
    os.close(into)
    with os.fdopen(out, "rb") as f:
        line = f.read().decode()
    _, status = os.waitpid(pid, 0)
    return line if status == 0 else f"{n} ended with status {status}\\n"
_, _, calls, whole, _ = forked(0).split(" ", 4)
for n in range(first, int(calls) if how == "call" else last, step):
    print(forked(n, float(whole)), end="", flush=True)
"""


# Fewer under the sanitizers, whose imports are slower.
SCALE = 2 if T.SANITIZED else 1


@pytest.mark.parametrize("how, stride, last", [
    # Every eighth call, from a start that differs by CPython version (the
    # test of where initialisers run Python code looks at every call).
    ("call", 8 * SCALE, 0),
    # A signal at 250 moments spread over the import's time.
    ("timer", SCALE, 250),
])
def test_a_ctrl_c_anywhere_in_the_first_import_reaches_the_caller_and_the_next_import_reads(tmp_path, how, stride,
                                                                                            last):
    # The next import failed after a third of the calls: a module whose
    # initialiser was interrupted after it held names was refused for good,
    # and one whose import the import system gave up after its initialiser
    # returned made a second module object, which was refused.
    path, sample = sample_file(tmp_path)
    workers = 4
    start = 1 + sys.version_info.minor % stride

    def run(k):
        child = T.run_child([sys.executable, "-c", INTERRUPTED_IMPORTS, str(path), how, str(start + k * stride),
                             str(stride * workers), str(last)], 240, capture_output=True, text=True)
        assert (child.returncode, child.stderr) == (0, "")
        return child.stdout.splitlines()

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        lines = [line for lines in pool.map(run, range(workers)) for line in lines]
    outcomes = {}
    for line in lines:
        n, first, _, _, read = line.split(" ", 4)
        assert read == sample, line
        outcomes[first] = outcomes.get(first, 0) + 1
    assert set(outcomes) <= {"KeyboardInterrupt", "imported"}, outcomes
    assert len(lines) > 200 // SCALE and outcomes["KeyboardInterrupt"] > len(lines) // 2, outcomes
