"""The garbage collector never runs caller code under a reader lock: with a
collection due at every allocation of a tracked object (gc.set_threshold(1)),
a finaliser that reads the same file, on the same thread or on another one
that it joins, runs only where no reader lock is held, and every call that
makes objects while it reads gives what it gives without the collections.
The caller's own setting of the collector survives the pauses, whatever
other threads pause meanwhile. A caller's object that a read lets go of is
finalised, and a caller's object that a read asks answers, without the
lock.

Where a due collection starts depends on the interpreter: CPython 3.11
starts it at the allocation itself, inside a call's native code; 3.12 and
later start it at the next Python code (or PyErr_CheckSignals), and an
object a free list serves counts for nothing. Under a reader lock, Python
code runs only in a caller's own stream, which the reader reads and moves
there: the calls are made on a file opened by path (the allocations under
the lock, 3.11) and on one read through a caller's stream that makes a
collection due at each use and runs Python code after it (every
interpreter; on CPython 3.12.0 to 3.12.2, which start a collection that was
due even once the collector is disabled, the pause also raises the
collector's thresholds, and the caller's come back at its end)."""

import builtins
import gc
import sys
import threading
import time

import pytest

import zarnwriter as w
from kit import memory as M
from kit import timing as T
from kit.reader import Stream
from kit.records import create, field, read_into
from zarn_data_access._internal import _description as D
from zarn_data_access._internal import _index as I
from zarn_data_access._internal import _testing
from zarn_data_access.access import Measurement, ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption

FUNCTIONS = 400
WAVELENGTHS = [200.0 + 2.0 * k for k in range(20)]
# A guard against a hang of a thread joined (scaled to the build).
JOIN = T.scaled(5.0)


def collector_file():
    """Measurement 0: an MS function, a DAD function and 400 quantitative
    ones (the function index block is one compressed segment); measurement
    1: one quantitative function, which the finalisers read."""
    ms = [(w.spectrum_description(retention_time=0.01 * (k + 1), ms_level=1, polarity=1),
           w.spectrum_block(w.spectrum_zstd([100.0 + j + 0.01 * k for j in range(30)],
                                            [float((3 * j + k) % 17 + 1) for j in range(30)])))
          for k in range(12)]
    dad = [(w.spectrum_description(retention_time=0.02 * (k + 1)),
            w.spectrum_block(w.dad_plain([float((k + 5 * j) % 31) for j in range(len(WAVELENGTHS))])))
           for k in range(8)]
    trace = w.chromatogram_block(w.chromatogram_zstd([0.01 * k for k in range(40)], [float(k % 7) for k in range(40)]))
    quan = [(w.function_description(False, w.quan_description(compound_name=f"c{k}", detector_type=1)), trace)
            for k in range(FUNCTIONS)]
    first = [(w.function_description(True, w.qual_description(detector_type=1)), ms),
             (w.function_description(True, w.qual_description(detector_type=2, wavelength_arr=WAVELENGTHS)), dad),
             *quan]
    second = [(w.function_description(False, w.quan_description(compound_name="other", detector_type=1)), trace)]
    return w.measurement_file(measurements=[(w.measurement_description("m0", sample_name="s"), first),
                                            (w.measurement_description("m1"), second)])


def points(ps):
    return [(p.x, p.intensity) for p in ps]


def trace(ps):
    return [(p.index, p.retention_time, p.intensity, p.x) for p in ps]


def measurement(m):
    return (m.sample_name, m.get_qual_analysis_count(), m.get_dad_analysis_count(), m.get_quan_analysis_count())


def reader_module(spectrum):
    reader = spectrum._Spectrum__spectrum_index._SpectrumIndex__reader
    reader._KxmFileReader__set_buffer(spectrum._Spectrum__spectrum_index._SpectrumIndex__position)
    return points(reader._KxmFileReader__read_spectrum())


def xic(ms):
    return trace(ms.get_xic(ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(105.0, 120.0))))


# Each call that makes objects while it reads the file: what it is called
# on (made before the collections begin), and the call, as plain values.
CALLS = {
    "open": (lambda handle: handle.file_path, lambda path: ZarnFile(path).get_measurement_count()),
    "measurement": (lambda handle: handle, lambda handle: measurement(handle.get_measurement(0))),
    "analyses": (lambda handle: handle.get_measurement(0),
                 lambda m: [m.get_quan_analysis(k).compound_name for k in (0, 1, FUNCTIONS - 1)]),
    "qual analysis": (lambda handle: handle.get_measurement(0),
                      lambda m: len(m.get_qual_analysis(0).unique_acquisition_conditions)),
    "dad analysis": (lambda handle: handle.get_measurement(0), lambda m: m.get_dad_analysis(0).get_spectra_count()),
    "spectra": (lambda handle: handle.get_measurement(0).get_qual_analysis(0),
                lambda ms: [ms.get_spectrum(k).retention_time for k in range(12)]),
    "spectrum points": (lambda handle: handle.get_measurement(0).get_qual_analysis(0).get_spectrum(5),
                        lambda s: points(s.get_spectrum_points())),
    "dad points": (lambda handle: handle.get_measurement(0).get_dad_analysis(0).get_spectrum(2),
                   lambda s: points(s.get_spectrum_points())),
    "trace": (lambda handle: handle.get_measurement(0).get_quan_analysis(7),
              lambda q: [(p.retention_time, p.intensity) for p in q.chromatogram_points]),
    "xic": (lambda handle: handle.get_measurement(0).get_qual_analysis(0), xic),
    "max plot": (lambda handle: handle.get_measurement(0).get_dad_analysis(0),
                 lambda dad: trace(dad.get_max_plot(ValueRange(210.0, 230.0), 3.0))),
    "reader module": (lambda handle: handle.get_measurement(0).get_qual_analysis(0).get_spectrum(3), reader_module),
}


def run(name, handle):
    prepare, call = CALLS[name]
    return call(prepare(handle))


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("collector") / "functions.zarn"
    p.write_bytes(collector_file())
    return str(p)


class Probe:
    """A finaliser at every collection: it notes whether this thread holds a
    reader lock, reads measurement 1 of the file (on this thread, or on a
    thread it joins), and leaves a cycle of its own kind for the next
    collection."""

    def __init__(self, handle, on_thread):
        self.handle, self.on_thread = handle, on_thread
        self.runs = self.under_lock = self.hung = 0
        self.errors = []
        self.armed = False

    def read(self):
        try:
            self.handle.get_measurement(1).get_quan_analysis(0).compound_name
        except Exception as e:  # noqa: BLE001 (reported by the test)
            self.errors.append(repr(e))

    def run(self):
        self.runs += 1
        self.under_lock += _testing.holds_reader_lock()
        if not self.on_thread:
            return self.read()
        t = threading.Thread(target=self.read, daemon=True)
        t.start()
        t.join(JOIN)
        if t.is_alive():
            self.hung += 1
            self.armed = False  # one hang is enough: the call below waits no more

    def arm(self):
        self.armed = True
        Cycle(self)


class Cycle:
    def __init__(self, probe):
        self.probe, self.me = probe, self

    def __del__(self):
        if self.probe.armed:
            self.probe.run()
            Cycle(self.probe)


class Fresh:
    """An object no free list serves: making one counts towards the
    collector's threshold on every interpreter."""


def collection_point():
    """Python code, where CPython 3.12 and later start a due collection."""


def make_collection_due():
    """At a threshold of 1, a collection starts here unless the collector is
    paused: at the second allocation on 3.11, at the call after it later."""
    Fresh(), Fresh()
    collection_point()


class collecting:
    """Collections due at every allocation of a tracked object, each running
    the probe's finaliser; at the end one more is made due, which shows
    that the probe was armed throughout."""

    def __init__(self, probe):
        self.probe = probe

    def __enter__(self):
        self.thresholds = gc.get_threshold()
        self.probe.arm()
        gc.set_threshold(1)

    def __exit__(self, *exc):
        make_collection_due()
        gc.set_threshold(*self.thresholds)
        self.probe.armed = False
        gc.collect()


class DueStream(Stream):
    """A caller's stream, which the reader reads and moves under its lock:
    each use makes a collection due where it can start."""

    def __init__(self, f):
        super().__init__(f, lambda buffer: self.due())
        self.due_under_lock = 0

    def due(self):
        self.due_under_lock += _testing.holds_reader_lock()
        make_collection_due()

    def seek(self, *args):
        self.due()
        return super().seek(*args)


def collect_during(call, handle, on_thread, due_under_lock=lambda: 0):
    """The call made on the file with collections due; `due_under_lock()`
    counts those made due under a reader lock."""
    prepare, make = CALLS[call]
    on = prepare(handle)
    expected = make(on)
    probe = Probe(handle, on_thread)
    before = due_under_lock()
    with collecting(probe):
        got = make(on)
        thresholds = gc.get_threshold()
    made_due = due_under_lock() - before
    assert probe.runs > 0
    assert (got, probe.under_lock, probe.hung, probe.errors, thresholds[0]) == (expected, 0, 0, [], 1)
    assert make(on) == expected
    return made_due


@pytest.mark.parametrize("on_thread", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("call", list(CALLS))
def test_a_collection_at_each_allocation_runs_no_finaliser_under_the_lock(path, call, on_thread):
    with ZarnFile(path) as handle:
        collect_during(call, handle, on_thread)
    assert gc.isenabled()


# The calls that read or move the stream under the lock (the others read
# the window an earlier call loaded).
STREAM_CALLS = ["open", "measurement", "analyses", "qual analysis", "dad analysis", "xic", "max plot",
                "reader module"]


@pytest.mark.parametrize("on_thread", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("call", STREAM_CALLS)
def test_a_collection_due_in_a_callers_stream_runs_no_finaliser_under_the_lock(path, call, on_thread,
                                                                               monkeypatch):
    streams = []
    real_open = builtins.open

    def opened(*args, **kwargs):
        streams.append(DueStream(real_open(*args, **kwargs)))
        return streams[-1]

    monkeypatch.setattr(builtins, "open", opened)
    with ZarnFile(path) as handle:
        assert collect_during(call, handle, on_thread, lambda: sum(s.due_under_lock for s in streams)) > 0
    assert gc.isenabled()


def on_threads(work, items, timeout=60.0):
    """work(item) for each item, each on a thread of its own, all at once;
    the results, or the failures' repr."""
    results = [None] * len(items)

    def run(k):
        try:
            results[k] = work(items[k])
        except Exception as e:  # noqa: BLE001 (compared by the test)
            results[k] = repr(e)

    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(len(items))]
    for t in threads:
        t.start()
    for t in threads:
        T.joined(t, timeout, "a thread of the calls")
    return results


def test_calls_on_threads_with_collections_keep_the_callers_setting(path):
    """Pauses on several threads at once: no finaliser runs under a lock,
    the results hold, and the collector ends as the caller set it, enabled
    or disabled."""
    # The reader module's calls leave the reader where another thread's
    # calls move it: they are one thread's.
    names = [name for name in CALLS if name != "reader module"] * 2
    with ZarnFile(path) as handle:
        expected = [run(name, handle) for name in names]
        probe = Probe(handle, False)
        with collecting(probe):
            got = on_threads(lambda name: run(name, handle), names)
        assert got == expected
        assert (probe.under_lock, probe.errors) == (0, [])
        assert gc.isenabled()
        gc.disable()
        try:
            on_threads(lambda name: run(name, handle), names)
            assert not gc.isenabled()
        finally:
            gc.enable()


def test_the_callers_setting_holds_while_another_thread_makes_points(tmp_path):
    """Another thread makes the point objects of a large spectrum over and
    over, pausing the collector while it does: its pause is lifted wherever
    it gives the GIL up (between batches of points, in the file's seeks), so
    no gc.disable() or gc.enable() of the main thread falls inside it, and
    each holds."""
    path = tmp_path / "points.zarn"
    path.write_bytes(M._file(M._ms(w.spectrum_block(M.efficient_ms_segment(300_000)))))
    interval = sys.getswitchinterval()
    stop = threading.Event()
    undone = []
    with ZarnFile(str(path)) as handle:
        ms = handle.get_measurement(0).get_qual_analysis(0)
        thread = threading.Thread(target=lambda: [ms.get_spectrum(0).get_spectrum_points() for _ in iter(stop.is_set,
                                                                                                        True)])
        sys.setswitchinterval(0.0005)
        thread.start()
        try:
            for _ in range(100):
                for setting, enabled in ((gc.disable, False), (gc.enable, True)):
                    setting()
                    time.sleep(0.001)
                    sum(range(10000))
                    if gc.isenabled() != enabled:
                        undone.append(setting.__name__)
        finally:
            stop.set()
            thread.join(JOIN)
            sys.setswitchinterval(interval)
            gc.enable()
    assert (undone, thread.is_alive()) == ([], False)


class Noted:
    """A caller's object whose finaliser notes whether it ran under a reader
    lock."""

    def __init__(self, notes):
        self.notes = notes

    def __del__(self):
        self.notes.append(_testing.holds_reader_lock())


def versioned(reader):
    reader._KxmFileReader__set_version(3, 6, 0)
    return reader


def qual_description_read_again(make_reader, notes):
    """A kept nested record whose list field holds a caller's object,
    dropped by a new read."""
    data = w.function_description(True, w.qual_description(detector_type=2, wavelength_arr=WAVELENGTHS))
    record = create(D.FunctionDescription)
    read_into(record, versioned(make_reader(data)))
    field(field(record, "qual_description"), "wavelength_arr").append(Noted(notes))
    read_into(record, versioned(make_reader(data)))
    return list(field(field(record, "qual_description"), "wavelength_arr"))


def dictionary_value_read_again(make_reader, notes):
    """A caller's value in a handed-out dictionary, replaced by a new read."""
    data = w.measurement_description("m", supplemental_properties={"a": "1", "b": "2"})
    record = create(D.MeasurementDescription)
    read_into(record, versioned(make_reader(data)))
    field(record, "supplemental_properties")["a"] = Noted(notes)
    read_into(record, versioned(make_reader(data)))
    return dict(field(record, "supplemental_properties"))


def small_file():
    return w.measurement_file(measurements=[(w.measurement_description("m"), [
        (w.function_description(False, w.quan_description(compound_name="q", detector_type=1)),
         w.chromatogram_block(w.chromatogram_plain([1.0], [2.0])))])])


def index_list_read_again(make_reader, notes):
    """A caller's object in the list of measurement index entries, which a
    new read of the jump table replaces."""
    reader = make_reader(small_file())
    table = create(I.JumpTable, reader)
    field(table, "measurement_index_list").append(Noted(notes))
    table._JumpTable__read_measurement_index(reader)
    return len(field(table, "measurement_index_list"))


def measurement_of_a_stand_in(make_reader, notes):
    """A caller's measurement index, whose position the measurement asks."""
    entry = field(create(I.JumpTable, make_reader(small_file())), "measurement_index_list")[0]

    class StandIn:
        _MeasurementIndex__reader = entry._MeasurementIndex__reader

        @property
        def _MeasurementIndex__position(self):
            notes.append(_testing.holds_reader_lock())
            return entry._MeasurementIndex__position

    return Measurement._Measurement__create_instance(StandIn(), 0).get_quan_analysis_count()


@pytest.mark.parametrize("case, expected", [
    (qual_description_read_again, WAVELENGTHS),
    (dictionary_value_read_again, {"a": "1", "b": "2"}),
    (index_list_read_again, 1),
    (measurement_of_a_stand_in, 1),
], ids=lambda v: getattr(v, "__name__", ""))
def test_caller_code_a_read_runs_or_lets_go_of_runs_without_the_lock(make_reader, case, expected):
    notes = []
    assert case(make_reader, notes) == expected
    gc.collect()
    assert notes == [False]


class AfterFirstWalk(Probe):
    """A probe that reads the file only on threads whose first walk is
    over, so that a thread's first call is made with no read of its own
    before it."""

    def __init__(self, handle):
        super().__init__(handle, False)
        self.walked = set()

    def read(self):
        if threading.get_ident() in self.walked:
            super().read()


def test_threads_walking_one_file_start_no_collection_under_a_lock(path):
    """Fresh threads walk one file together (a spectrum's points, an XIC
    whose retention-time range calls back), while a collection is due at
    every allocation and gc.callbacks and cyclic finalisers read the same
    file: no collection starts on a thread that holds a reader lock, from
    its first call on. Each thread makes its first call alone, holding
    many new dictionaries, so that the interpreter has no spare one left as
    it sets the thread up; then they walk all at once."""
    rounds, workers, walks = 4, 8, 3
    starts = []

    with ZarnFile(path) as handle:
        ms = handle.get_measurement(0).get_qual_analysis(0)
        condition = ms.unique_acquisition_conditions[0]
        probe = AfterFirstWalk(handle)

        class Times(ValueRange):
            def contains_value(self, value):
                return 0.0 <= value <= 1.0

        def walk(k, first_done, go):
            held = [{} for _ in range(200)]
            got = [points(ms.get_spectrum(k % 12).get_spectrum_points())]
            probe.walked.add(threading.get_ident())
            first_done.set()
            go.wait(JOIN)
            for j in range(walks):
                got.append(trace(ms.get_xic(ChromatogramFilterOption(condition, ValueRange(105.0, 120.0),
                                                                     Times(0.0, 1.0)))))
                got.append(points(ms.get_spectrum((k + j) % 12).get_spectrum_points()))
            return len(held), got

        def round_of_threads():
            go = threading.Event()
            firsts = [threading.Event() for _ in range(workers)]
            results = [None] * workers

            def run(k):
                results[k] = walk(k, firsts[k], go)

            threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(workers)]
            for t, first_done in zip(threads, firsts):
                t.start()
                first_done.wait(JOIN)
            go.set()
            for t in threads:
                t.join(JOIN)
            assert not any(t.is_alive() for t in threads)
            return results

        def noted(phase, info):
            starts.append(_testing.holds_reader_lock())
            probe.read()

        expected = round_of_threads()
        gc.callbacks.append(noted)
        try:
            with collecting(probe):
                got = [round_of_threads() for _ in range(rounds)]
        finally:
            gc.callbacks.remove(noted)
    assert got == [expected] * rounds
    assert starts and sum(starts) == 0, f"{sum(starts)} of {len(starts)} collection callbacks ran under a reader lock"
    assert (probe.under_lock, probe.errors) == (0, [])


# Out of memory in the pauses' own bookkeeping, made to fail on purpose: a
# pause restored after caller code (a range's callback) or after the walk
# gave the GIL up needs none, and a thread's first pause, which does, fails
# before it takes the lock.
OUT_OF_MEMORY_CHILD = """
import sys, threading
from zarn_data_access._internal import _testing
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption

class Times(ValueRange):
    def contains_value(self, value):
        _testing.fail_next_allocation("pause")
        return True

with ZarnFile(sys.argv[1]) as handle:
    ms = handle.get_measurement(0).get_qual_analysis(0)
    option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(105.0, 120.0), Times(0.0, 1.0))
    print(len(ms.get_xic(option)))
    failures = []

    def first_call():
        try:
            ms.get_spectrum(0).get_spectrum_points()
        except MemoryError:
            failures.append("MemoryError")

    thread = threading.Thread(target=first_call)
    thread.start()
    thread.join()  # the parent's guard bounds the child
    print(failures, _testing.reader_lock_held(handle._ZarnFile__reader))
    print(len(ms.get_spectrum(1).get_spectrum_points()))
"""


def test_out_of_memory_in_a_pause_is_a_memory_error_with_the_lock_free(path):
    run = T.run_child([sys.executable, "-c", OUT_OF_MEMORY_CHILD, path], 60, capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.split("\n") == ["12", "['MemoryError'] False", "30", ""]


def test_no_room_to_put_a_drop_off_is_a_memory_error_before_anything_is_let_go_of(make_reader):
    """A read that would let go of a caller's object under the lock, with no
    room to put the drop off: MemoryError, the object still held, the lock
    free; the read made again drops it without the lock."""
    notes = []
    reader = make_reader(small_file())
    table = create(I.JumpTable, reader)
    field(table, "measurement_index_list").append(Noted(notes))
    _testing.fail_next_allocation("drop")
    with pytest.raises(MemoryError):
        table._JumpTable__read_measurement_index(reader)
    assert (notes, len(field(table, "measurement_index_list")), _testing.reader_lock_held(reader)) == ([], 2, False)
    table._JumpTable__read_measurement_index(reader)
    assert (notes, len(field(table, "measurement_index_list"))) == ([False], 1)
