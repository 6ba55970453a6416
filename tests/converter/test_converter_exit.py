"""The interpreter ends while a conversion runs: however it ends (an exit, an
unhandled exception, Ctrl-C during the exit, os._exit, a kill), it ends
promptly and leaves no converter program running. Each exit runs in a child
interpreter under a timeout; the program is found again by the process id
that the stand-in records and the scenario named on its command line."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from kit import timing as T
from kit.conversion import STAND_IN_DIR

pytestmark = [pytest.mark.skipif(sys.platform != "linux", reason="the stand-in is found through /proc"),
              pytest.mark.serial]

# Where the exit is cut short (os._exit, a kill, Ctrl-C before the package's
# step of the exit), only the kernel ends the program, when the thread that
# started it ends; builds with AddressSanitizer, whose allocator is not
# fork-safe, start it without asking for that.
ASAN = T.ASAN
kernel_ends_it = pytest.mark.skipif(ASAN, reason="no parent-death signal in builds with AddressSanitizer")

# The head of every child: `setup` runs first (before the package is
# imported), then a conversion starts whose program prints progress and then
# runs until it is killed (or for 60 s); once it runs, `end` ends the child.
CHILD = """
import atexit, os, signal, sys, threading, time
scenario, dest, marker = sys.argv[1:4]
c = None

def hold():
    # The exit has reached this step: the test is told, and the step lasts.
    open(marker, "w").close()
    time.sleep(60)

def cancel_in_handler():
    began = time.monotonic()
    c.cancel()
    print(f"{{time.monotonic() - began:.2f}}")
    print(repr(started[0].exception(5)))

{setup}

from zarn_data_access import converter
platform, sys.platform = sys.platform, "win32"
c = converter.WbnConverter()
sys.platform = platform

{after_import}

started = []
def start():
    started.append(c.convert(scenario, dest, False))

{start}
while not os.path.exists(dest + ".started"):
    time.sleep(0.005)
{end}
"""

# Another converter's convert() on a daemon thread holds that converter's
# lock for good: caller code it runs under the lock (the pool's submit) waits.
HOLD_ANOTHER = """
def hold_another_converter():
    entered = threading.Event()
    class Stuck(converter.ThreadPoolExecutor):
        def submit(self, *args):
            entered.set()
            threading.Event().wait()
    converter.ThreadPoolExecutor = Stuck
    platform, sys.platform = sys.platform, "win32"
    other = converter.WbnConverter()
    sys.platform = platform
    threading.Thread(target=other.convert, args=(scenario, dest + ".other", False), daemon=True).start()
    entered.wait()
"""

ON_MAIN = "start()"
ON_DAEMON = "threading.Thread(target=lambda: (start(), started[0].exception()), daemon=True).start()"

EXITS = {
    # name: (setup, after the import, how the run starts, the end, exit status, stderr: "" or a text it holds)
    "exit": ("", "", ON_MAIN, "sys.exit(3)", 3, ""),
    "unhandled exception": ("", "", ON_MAIN, "raise RuntimeError('ends the main thread')", 1,
                            "RuntimeError: ends the main thread"),
    "run on a daemon thread, exit": ("", "", ON_DAEMON, "sys.exit(3)", 3, ""),
    "handler registered before the import cancels": ("atexit.register(cancel_in_handler)", "", ON_DAEMON,
                                                     "sys.exit(3)", 3, ""),
    "handler registered after the import cancels": ("", "atexit.register(cancel_in_handler)", ON_DAEMON,
                                                    "sys.exit(3)", 3, ""),
    "exit beside a converter whose lock is held": ("", HOLD_ANOTHER, ON_MAIN, "hold_another_converter(); sys.exit(3)",
                                                   3, ""),
    "os._exit": ("", "", ON_MAIN, "os._exit(3)", 3, ""),
    "killed": ("", "", ON_MAIN, "os.kill(os.getpid(), signal.SIGKILL)", -signal.SIGKILL, ""),
}
CUT_SHORT = {"os._exit", "killed", "before the worker is joined"}


def cases(table):
    return [pytest.param(name, marks=[kernel_ends_it] if name in CUT_SHORT else []) for name in table]

# Ctrl-C while the exit is held at a step: before the interpreter joins the
# pool's worker (a hook of the threading module's shutdown registered after
# the package's), and in an exit handler.
CTRL_C = {
    "before the worker is joined": "threading._register_atexit(hold)",
    "in an exit handler": "atexit.register(hold)",
}

PROGRESS_THEN_HANG = [["out", "### Start Progress\r\n"], ["out", "50\r\n"], ["touch", "{started}"], ["hang", None]]

LIMIT = T.scaled(20)  # seconds a child may take to reach a step or to exit


def start_child(tmp_path, setup, after_import, start, end):
    dest = str(tmp_path / "out.zarn")
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps([[op, arg.format(started=dest + ".started") if arg else arg]
                                    for op, arg in PROGRESS_THEN_HANG]))
    code = textwrap.dedent(CHILD).format(setup=setup, after_import=after_import, start=start, end=end)
    env = dict(os.environ, PATH=str(STAND_IN_DIR) + os.pathsep + os.environ.get("PATH", ""))
    child = subprocess.Popen([sys.executable, "-c", code, str(scenario), dest, str(tmp_path / "held")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    return child, str(scenario), dest


def program_running(pid, scenario):
    """The stand-in of this test still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return scenario.encode() in cmdline and state != "Z"


def ended(child, scenario, dest):
    """Waits for the child to exit; returns its status, stdout, stderr and
    seconds taken, and asserts that the program it started has gone. A
    program left running is killed."""
    began = time.monotonic()
    try:
        out, err = child.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
    took = time.monotonic() - began
    pid = json.load(open(dest + ".run.json"))["pid"]
    end = time.monotonic() + T.scaled(5)
    while program_running(pid, scenario) and time.monotonic() < end:
        time.sleep(0.01)
    left = program_running(pid, scenario)
    if left:
        os.kill(pid, signal.SIGKILL)
    assert not left, f"the converter program was left running; the child took {took:.1f} s:\n{err}"
    return child.returncode, out, err, took


@pytest.mark.parametrize("name", cases(EXITS))
def test_the_interpreter_ends_a_running_conversion_with_its_program(tmp_path, name):
    setup, after_import, start, end, status, stderr = EXITS[name]
    child, scenario, dest = start_child(tmp_path, setup, after_import, start, end)
    returncode, out, err, took = ended(child, scenario, dest)
    T.within(took, T.scaled(10), "the child's exit")
    assert returncode == status, err
    if stderr:
        assert stderr in err
    else:
        assert err == ""
    if "cancel_in_handler" in setup + after_import:
        took_to_cancel, failure = out.splitlines()
        T.within(float(took_to_cancel), T.scaled(2), "cancelling in the handler")
        assert failure == "WbnConverterException('Cancelled.')"


@pytest.mark.parametrize("name", cases(CTRL_C))
def test_ctrl_c_during_the_exit_leaves_no_program_running(tmp_path, name):
    child, scenario, dest = start_child(tmp_path, "", CTRL_C[name], ON_MAIN, "sys.exit(3)")
    held = time.monotonic() + LIMIT
    while not os.path.exists(tmp_path / "held") and time.monotonic() < held:
        time.sleep(0.005)
    child.send_signal(signal.SIGINT)
    reached = os.path.exists(tmp_path / "held")
    _, _, err, took = ended(child, scenario, dest)
    assert reached, "the exit did not reach the step"
    T.within(took, T.scaled(10), "the child's exit after Ctrl-C")
    assert "KeyboardInterrupt" in err
