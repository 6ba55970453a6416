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
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from kit import interrupt as I
from kit import timing as T
from kit.qual import shared_block_file
from zarn_data_access._internal import _testing
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption

pytestmark = pytest.mark.serial

# How soon a signal ends a call waiting for the file; the sanitizers slow
# every step down.
TSAN, SANITIZED = T.TSAN, T.SANITIZED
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
    # Spectra enough that a walk is long and answers signals between them
    # (a tenth of them under the sanitizers, which slow every step down).
    name = "ms_30_held" if SANITIZED else "ms_300_held"
    return I.write_files(str(tmp_path_factory.mktemp("signals")), [name])[name]


def test_a_handler_that_reads_the_same_file_on_another_thread_does_not_block(many_spectra):
    run = T.run_child([sys.executable, "-c", CHILD, many_spectra], 600, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report == {"read": 1, "blocked": False, "same": True}


def xic_options(handle):
    """The file's MS analysis, and the options of an XIC of all its spectra
    and of the first ten (1 ms apart)."""
    ms = handle.get_measurement(0).get_qual_analysis(0)
    condition = ms.unique_acquisition_conditions[0]
    return (ms, ChromatogramFilterOption(condition, ValueRange(0.0, 1e9)),
            ChromatogramFilterOption(condition, ValueRange(0.0, 1e9), ValueRange(0.0, 0.0099)))


# Serial: the turn kept is kReserved (30 ms) long, and a processor that
# other processes keep busy makes the main thread's suspensions outlast it
# (the worker then ends a call at each one: 74 were seen under load).
@pytest.mark.serial
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no processor affinity")
def test_a_main_thread_call_beside_a_same_file_worker_takes_its_turn_as_another_thread_does(tmp_path):
    # A worker loops a short walk (the first ten spectra) on the file. A walk
    # of every spectrum, begun while the worker holds the file, waits for
    # that call and then holds the file to its end, on the main thread as on
    # another: the worker ends one call meanwhile, the one waited for. On the
    # main thread the walk suspends its lock every 100 ms to answer signals
    # and keeps its turn; a worker let in then would end a call each time.
    # Counted in the worker's calls, not in seconds, so that the machine's
    # load changes nothing: one call more is allowed on the main thread, for
    # a suspension that a busy processor made outlast the turn it keeps. The
    # threads share one processor, where a thread woken by a lock given up
    # for a moment runs at once, and the GIL changes hands only where a
    # thread waits (a switch interval longer than the test), so that no
    # worker call ends between the walk's end and its count.
    # Walks of 0.5 to 2 s, answering signals 5 to 20 times (ThreadSanitizer
    # slows them down most).
    spectra = 400 if TSAN else 1000 if SANITIZED else 3000
    with ZarnFile(shared_block_file(tmp_path / "long.zarn", spectra, 20000)) as handle:
        ms, everything, first = xic_options(handle)
        expected = ms.get_xic(everything)
        reader = handle._ZarnFile__reader
        stop = threading.Event()
        calls = [0]
        cpus = os.sched_getaffinity(0)

        def pin():
            os.sched_setaffinity(0, {min(cpus)})

        def work():
            pin()
            while not stop.is_set():
                ms.get_xic(first)
                calls[0] += 1

        def walk():
            # The worker's calls that end while the walk waits and runs.
            pin()
            seen = calls[0]
            while calls[0] == seen or not _testing.reader_lock_held(reader):
                time.sleep(0.0001)
            seen = calls[0]
            got = ms.get_xic(everything)
            return calls[0] - seen, got == expected

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        worker = threading.Thread(target=work)
        worker.start()
        ended = {"main": [], "other": []}
        try:
            for _ in range(2):
                ended["main"].append(walk())
                with ThreadPoolExecutor(1) as pool:
                    ended["other"].append(T.result(pool.submit(walk), 120, "the walk on another thread"))
        finally:
            os.sched_setaffinity(0, cpus)
            stop.set()
            T.joined(worker, 120, "the worker")
            sys.setswitchinterval(interval)
        assert all(same for walks in ended.values() for _, same in walks), ended
        for where, bound in (("other", 1), ("main", 2)):
            most = max(n for n, _ in ended[where])
            assert most <= bound, f"the worker's calls in a walk on the {where} thread: {most}, bound {bound}: {ended}"


@pytest.mark.parametrize("send", ["interrupt_main", "kill"])
def test_ctrl_c_ends_a_main_thread_call_waiting_for_the_file(tmp_path, send):
    # A worker's walk holds the file for seconds; the main thread's call
    # waits for it, and a SIGINT (of another thread, real or simulated) sent
    # once it waits, while the walk runs, ends it soon: the time the main
    # thread spent waiting for a processor meanwhile does not count. The main
    # thread then holds nothing: a thread reads the file once the worker is
    # done. Should a loaded machine keep the main thread from waiting before
    # the walk has ended, no signal is sent and the test tries again with a
    # walk twice as long. (The sanitizers slow the walks down: a quarter of
    # the spectra is long enough there.)
    main = threading.get_native_id()
    for spectra in (1000, 2000, 4000) if SANITIZED else (4000, 8000, 16000):
        with ZarnFile(shared_block_file(tmp_path / f"long{spectra}.zarn", spectra, 20000)) as handle:
            ms, everything, few = xic_options(handle)
            expected = ms.get_xic(few)
            reader = handle._ZarnFile__reader
            begun = threading.Event()

            def work():
                begun.set()
                return ms.get_xic(everything)

            def interrupt():
                while _testing.reader_lock_waiting(reader) == 0:
                    if walk.done():
                        return None
                    time.sleep(0.001)
                waited = I.processor_wait(main)
                sent = time.monotonic()
                _thread.interrupt_main() if send == "interrupt_main" else os.kill(os.getpid(), signal.SIGINT)
                return sent, waited

            with ThreadPoolExecutor(3) as pool:
                walk = pool.submit(work)
                T.waited(begun, 60, "the walk")
                checks = _testing.interruption_checks()
                while _testing.interruption_checks() == checks:  # the worker walks, holding the file
                    time.sleep(0.001)
                signaller = pool.submit(interrupt)
                try:
                    ms.get_xic(everything)
                except KeyboardInterrupt:
                    ended, waited = time.monotonic(), I.processor_wait()
                else:
                    # The walk ended before this call waited.
                    assert T.result(signaller, 60, "the signaller") is None
                    T.result(walk, 120, "the walk")
                    continue
                sent, waited_before = T.result(signaller, 60, "the signaller")
                T.within(ended - sent - (waited - waited_before), LATENCY,
                         "the signal's end of the waiting call, less the main thread's waits for a processor")
                assert _testing.reader_lock_waiting(reader) == 0
                after = pool.submit(ms.get_xic, few)
                T.result(walk, 120, "the walk")
                assert T.result(after, 120, "the read after the walk") == expected
                return
    pytest.fail("the main thread's call never waited for the worker's walk")
