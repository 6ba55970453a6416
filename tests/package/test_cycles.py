"""Reference cycles through the package's objects that hold Python objects:
the collector frees them, an object it cleared fails cleanly when used, and
an interpreter that exits with such objects alive reports no leak."""

import builtins
import gc
import os
import sys
import weakref

import pytest

from kit import timing as T
from kit.qual import shared_block_file
from kit.reader import Stream, descriptors
from zarn_data_access._internal import _testing
from zarn_data_access._internal._reader import KxmFileReader
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption

CYCLES = 100


class Bound(float):
    """A caller's bound, which may hold what holds it."""


@pytest.fixture
def path(tmp_path):
    return shared_block_file(tmp_path / "cycles.zarn", 3, 20)


def callers_streams(monkeypatch):
    """Files open through a caller's own stream class from now on."""
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda *args, **kwargs: Stream(real_open(*args, **kwargs)))


@pytest.fixture
def streams(monkeypatch):
    callers_streams(monkeypatch)


def in_bound(make):
    """A cycle bound -> holder -> bound; the bound."""
    def cycle(path):
        bound = Bound(1.0)
        bound.holder = make(bound)
        return bound
    return cycle


def in_stream(make):
    """A cycle stream -> holder -> reader -> stream, where make(path) gives
    the holder and the reader it reads through; the stream."""
    def cycle(path):
        holder, reader = make(path)
        stream = reader._KxmFileReader__stream
        stream.holder = holder
        return stream
    return cycle


def of_analysis(take):
    """The object take(analysis) gives of a file's first analysis, and the
    file's reader; the handle itself is dropped (the analysis keeps the
    reader)."""
    def make(path):
        handle = ZarnFile(path)
        return take(handle.get_measurement(0).get_qual_analysis(0)), handle._ZarnFile__reader
    return make


HOLDERS = {
    "ValueRange min": in_bound(lambda b: ValueRange(b, 2.0)),
    "ValueRange max": in_bound(lambda b: ValueRange(0.5, b)),
    "option's range": in_bound(lambda b: ChromatogramFilterOption(None, ValueRange(b, 2.0), None)),
    "reader": in_stream(lambda path: (reader := KxmFileReader._KxmFileReader__create_instance(path), reader)),
    "file": in_stream(lambda path: (handle := ZarnFile(path), handle._ZarnFile__reader)),
    "analysis": in_stream(of_analysis(lambda ms: ms)),
    "spectrum": in_stream(of_analysis(lambda ms: ms.get_spectrum(0))),
}


@pytest.mark.parametrize("kind", HOLDERS)
def test_cycles_through_a_holder_are_collected(path, streams, unraisable, kind):
    gc.collect()
    alive = [weakref.ref(HOLDERS[kind](path)) for _ in range(CYCLES)]
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0
    assert descriptors(path) == 0  # the streams went with their cycles
    assert unraisable == []  # no finalisation met a stream the collector had cleared


@pytest.mark.parametrize("own_stream", [True, False], ids=["interpreter's file", "caller's stream"])
def test_a_cleared_reader_fails_cleanly(path, monkeypatch, own_stream):
    if not own_stream:
        callers_streams(monkeypatch)
    handle = ZarnFile(path)
    ms = handle.get_measurement(0).get_qual_analysis(0)
    reader = handle._ZarnFile__reader
    stream = reader._KxmFileReader__stream
    _testing.collector_clear(reader)
    assert reader._KxmFileReader__stream is None
    assert descriptors(path) == 1  # the stream's: a descriptor of the reader's own is closed
    option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 100.5), None)
    for call in (lambda: handle.get_measurement(0), lambda: ms.get_spectrum(1).get_spectrum_points(),
                 lambda: ms.get_xic(option)):
        with pytest.raises(TypeError, match="^the KxmFileReader has been cleared$"):
            call()
    handle.close()  # nothing left to close through the reader
    assert not stream.closed
    stream.close()
    assert descriptors(path) == 0


@pytest.mark.parametrize("bounds", [(Bound(1.0), 2.0), (1.0, 2.0)], ids=["caller's bound", "floats"])
def test_a_cleared_range_answers_as_one_of_none_bounds(bounds):
    r = ValueRange(*bounds)
    _testing.collector_clear(r)
    assert (r.min, r.max, repr(r)) == (None, None, "ValueRange(None, None)")
    with pytest.raises(TypeError):
        r.contains_value(1.5)


def cleared_range():
    r = ValueRange(100.0, 100.5)
    _testing.collector_clear(r)
    return r


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # nanobind: an uninitialized instance
@pytest.mark.parametrize("make", [cleared_range, lambda: ValueRange.__new__(ValueRange)],
                         ids=["cleared", "never initialised"])
@pytest.mark.parametrize("use", ["m/z", "retention time"])
def test_a_walk_given_an_unusable_range_raises(path, make, use):
    # Such a range is not read natively as one of plain bounds: it fails as
    # its own methods do.
    with ZarnFile(path) as handle:
        ms = handle.get_measurement(0).get_qual_analysis(0)
        condition = ms.unique_acquisition_conditions[0]
        good = ValueRange(100.0, 100.5)
        ranges = (make(), None) if use == "m/z" else (good, make())
        with pytest.raises(TypeError):
            ms.get_xic(ChromatogramFilterOption(condition, *ranges))
        assert len(ms.get_xic(ChromatogramFilterOption(condition, good, None))) == 3


EXIT_PRELUDE = """
import builtins, os, sys
sys.path.insert(0, sys.argv[2])
from kit.reader import Stream
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange

class Bound(float):
    def __repr__(self):  # a method: the class reaches the globals that hold the range
        return "Bound"
"""

HELD_AT_EXIT = {
    "range of a float subclass": "r = ValueRange(Bound(1.0), 2.0)\n",
    "file through a caller's stream": (
        "real_open = builtins.open\n"
        "builtins.open = lambda *args, **kwargs: Stream(real_open(*args, **kwargs))\n"
        "handle = ZarnFile(sys.argv[1])\n"
        "builtins.open = real_open\n"
        "ms = handle.get_measurement(0).get_qual_analysis(0)\n"
        "spectrum = ms.get_spectrum(0)\n"),
    "converter": (
        "from zarn_data_access import converter\n"
        "platform, sys.platform = sys.platform, 'win32'\n"
        "c = converter.WbnConverter()\n"
        "sys.platform = platform\n"
        "c.progress_report_callback = lambda value: c\n"),
}


@pytest.mark.parametrize("fork", [False, True], ids=["exit", "forked child's sys.exit(0)"])
@pytest.mark.parametrize("held", HELD_AT_EXIT)
def test_an_exit_with_held_objects_reports_no_leak(path, held, fork):
    if fork and not hasattr(os, "fork"):
        pytest.skip("no fork")
    code = EXIT_PRELUDE + HELD_AT_EXIT[held]
    if fork:
        code += ("pid = os.fork()\n"
                 "if pid == 0:\n"
                 "    sys.exit(0)\n"
                 "_, status = os.waitpid(pid, 0)\n"
                 "print(os.waitstatus_to_exitcode(status))\n")
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = T.run_child([sys.executable, "-c", code, path, tests], 60, capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "0\n" if fork else "", "")
