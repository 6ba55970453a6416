"""Signals and the file's lock. A Python signal handler is caller code: it
runs with no reader lock held, so a handler that reads the same file on
another thread and waits for it does not block the call it interrupts, and
the call then ends as it would have without the signal (in a child
interpreter under a timeout). Answering signals costs the main thread no
turn on a file other threads wait for, and a call waiting for a file
answers Ctrl-C."""

import _thread
import json
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from kit import interrupt as I
from kit.qual import shared_block_file
from zarn_data_access._internal import _testing
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption

# How soon a signal ends a call waiting for the file; the sanitizers slow
# every step down.
SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan"))
LATENCY = 2.0 if SANITIZED else 0.5

CHILD = r"""
import json, signal, sys, threading

from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption

path = sys.argv[1]


def xic(z):
    a = z.get_measurement(0).get_qual_analysis(0)
    option = ChromatogramFilterOption(a.unique_acquisition_conditions[0], ValueRange(100.0, 200.0))
    return repr(a.get_xic(option))


z = ZarnFile(path)
seen = {}


def on_alarm(signum, frame):
    # Reads the file that the interrupted call is reading, on another thread.
    def read():
        seen["read"] = len(z.get_measurement(0).get_qual_analysis(0).unique_acquisition_conditions)

    t = threading.Thread(target=read)
    t.start()
    t.join(10)
    seen["blocked"] = t.is_alive()


signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.1)
got = xic(z)
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(dict(seen, same=got == xic(ZarnFile(path)))))
sys.stdout.flush()
"""


@pytest.fixture(scope="module")
def many_spectra(tmp_path_factory):
    # Spectra enough that a walk is long and answers signals between them.
    return I.write_files(str(tmp_path_factory.mktemp("signals")), ["ms_300_held"])["ms_300_held"]


def test_a_handler_that_reads_the_same_file_on_another_thread_does_not_block(many_spectra):
    run = subprocess.run([sys.executable, "-c", CHILD, many_spectra], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report == {"read": 1, "blocked": False, "same": True}


def xic_of_everything(handle):
    ms = handle.get_measurement(0).get_qual_analysis(0)
    return ms, ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(0.0, 1e9))


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no processor affinity")
def test_a_main_thread_call_beside_a_same_file_worker_takes_its_turn_as_another_thread_does(tmp_path):
    # A worker loops a walk of about 0.2 s on the file. The same walk, begun
    # just after the worker began one, waits for that one and runs: on the
    # main thread, whose walks answer signals every 100 ms, as on another
    # thread. The threads share one processor, where a thread woken by a
    # lock given up for a moment runs at once.
    with ZarnFile(shared_block_file(tmp_path / "long.zarn", 1000, 20000)) as handle:
        ms, everything = xic_of_everything(handle)
        expected = ms.get_xic(everything)
        stop = threading.Event()
        calls = [0]
        cpus = os.sched_getaffinity(0)

        def pin():
            os.sched_setaffinity(0, {min(cpus)})

        def work():
            pin()
            while not stop.is_set():
                ms.get_xic(everything)
                calls[0] += 1

        def timed():
            pin()
            seen = calls[0]
            while calls[0] == seen:
                time.sleep(0.0005)
            time.sleep(0.05)  # the worker has begun its next call
            started = time.perf_counter()
            got = ms.get_xic(everything)
            return time.perf_counter() - started, got == expected

        worker = threading.Thread(target=work)
        worker.start()
        took = {"main": [], "other": []}
        try:
            for _ in range(2):
                took["main"].append(timed())
                with ThreadPoolExecutor(1) as pool:
                    took["other"].append(pool.submit(timed).result(timeout=120))
        finally:
            os.sched_setaffinity(0, cpus)
            stop.set()
            worker.join(120)
        assert all(same for times in took.values() for _, same in times), took
        main, other = (sum(t for t, _ in took[k]) for k in ("main", "other"))
        assert main < 1.5 * other, took


@pytest.mark.parametrize("send", ["interrupt_main", "kill"])
def test_ctrl_c_ends_a_main_thread_call_waiting_for_the_file(tmp_path, send):
    # A worker's walk holds the file for seconds; the main thread's call
    # waits for it, and a SIGINT (of another thread, real or simulated) sent
    # once it waits ends it soon. The main thread then holds nothing: a
    # thread reads the file once the worker is done.
    with ZarnFile(shared_block_file(tmp_path / "long.zarn", 4000, 20000)) as handle:
        ms, everything = xic_of_everything(handle)
        few = ChromatogramFilterOption(everything.acquisition_condition, ValueRange(0.0, 1e9), ValueRange(0.0, 0.0099))
        expected = ms.get_xic(few)
        reader = handle._ZarnFile__reader
        begun = threading.Event()

        def work():
            begun.set()
            return ms.get_xic(everything)

        def interrupt():
            deadline = time.monotonic() + 60
            while _testing.reader_lock_waiting(reader) == 0 and time.monotonic() < deadline:
                time.sleep(0.001)
            sent[0] = time.monotonic()
            _thread.interrupt_main() if send == "interrupt_main" else os.kill(os.getpid(), signal.SIGINT)

        sent = [None]
        with ThreadPoolExecutor(3) as pool:
            walk = pool.submit(work)
            assert begun.wait(60)
            checks = _testing.interruption_checks()
            while _testing.interruption_checks() == checks:  # the worker walks, holding the file
                time.sleep(0.001)
            signaller = pool.submit(interrupt)
            with pytest.raises(KeyboardInterrupt):
                ms.get_xic(everything)
            ended = time.monotonic()
            signaller.result(timeout=60)
            assert not walk.done() and ended - sent[0] < LATENCY
            assert _testing.reader_lock_waiting(reader) == 0
            after = pool.submit(ms.get_xic, few)
            walk.result(timeout=120)
            assert after.result(timeout=120) == expected
