"""Memory follows the result: a few kilobytes of file holding segments of
zeros that decompress to hundreds of MiB cost a call only what it hands
back. Each call runs in a child interpreter of its own (kit.memory), its
address space capped on the plain build, and reports its peak of resident
memory above the state before the call."""

import os

import pytest

from kit import interrupt as I
from kit import memory as M
from kit import timing as T

pytestmark = pytest.mark.serial

MiB = M.MiB

# Under AddressSanitizer the address space cannot be capped (the shadow
# memory is reserved up front) and its allocator keeps freed memory in a
# quarantine: the child keeps that small, and the peaks get room for the
# allocator's own bookkeeping.
ASAN = T.ASAN
CAP = 0 if ASAN else 512 * MiB
SLACK = 24 * MiB if ASAN else 0
# Its shadow memory takes one byte for every eight a large segment touches.
SHADOW = 1.125 if ASAN else 1.0

# What streaming a large segment holds: a Zstandard stream per array or
# byte plane, each with its frame's window (2 MiB for these frames; eight
# planes in the MS layout here).
STREAMS = 24 * MiB
# A walk that hands back one point per spectrum, whatever its segments hold.
WALK_PEAK = STREAMS + SLACK


def child_env():
    env = dict(os.environ)
    if ASAN:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
    return env


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return M.write_files(str(tmp_path_factory.mktemp("hostile")))


def measure(files, name, call):
    return M.measure(files[name], call, cap=CAP, env=child_env())


# (file, call, the length of the result)
WALKS = [
    ("ms", "xic", 1),
    ("ms", "multiple_xic", 2),
    ("ms", "tic", 1),
    ("ms_three", "xic", 3),
    ("dad", "dad_chromatogram", 1),
    ("dad", "max_plot", 1),
    ("dad", "dad_points", len(M.WAVELENGTHS)),
    ("dad_four", "dad_chromatogram", 1),
    ("dad_four", "max_plot", 1),
]


@pytest.mark.parametrize("name,call,length", WALKS, ids=[f"{n}-{c}" for n, c, _ in WALKS])
def test_a_call_that_returns_little_holds_little(files, name, call, length):
    report = measure(files, name, call)
    assert report.get("result") == length, report
    assert report["peak"] <= WALK_PEAK, f"{call} on {M.FILES[name][0]} peaked at {report['peak'] / MiB:.1f} MiB"


# (file, call, the length of the result: every point, value or character)
HELD = [
    ("ms_held", "points", M.HELD // 8),
    ("ms_held", "read_spectrum", M.HELD // 8),
    ("ms_held", "spectrum_str", len(f"[0] {M.HELD // 8} points")),
    ("dad_held", "dad_intensities", M.HELD // 4),
    ("quan_held", "quan", "QuanAnalysis"),
]


@pytest.mark.parametrize("name,call,length", HELD, ids=[f"{n}-{c}" for n, c, _ in HELD])
def test_a_call_that_returns_every_point_holds_little_beside_them(files, name, call, length):
    report = measure(files, name, call)
    assert report.get("result") == length, report
    # What the call hands back (and what the spectrum keeps) is held after
    # it; at its peak the call held little more than that and its streams.
    assert report["held"] >= M.HELD, report
    assert report["peak"] <= 1.25 * report["held"] + STREAMS + SLACK, (
        f"{call} on {M.FILES[name][0]} peaked at {report['peak'] / MiB:.1f} MiB"
        f" for a result of {report['held'] / MiB:.1f} MiB")


@pytest.mark.parametrize("call", ["xic", "points"])
def test_a_frame_beyond_the_limit_fails_before_it_is_held(files, call):
    report = measure(files, "over_limit", call)
    assert report.get("error") == ["ZstdError", "Zstandard decompression failed: content exceeds the size limit"], \
        report
    assert report["peak"] <= WALK_PEAK, f"{call} peaked at {report['peak'] / MiB:.1f} MiB before failing"
    assert report["held"] <= WALK_PEAK, f"{call} still holds {report['held'] / MiB:.1f} MiB after failing"


# Segments read whole, each once: a frame held for its window (the file's
# segment bytes beside its content), an uncompressed segment (the file's
# window holds it, beside the point objects), and a frame held for its
# declared size interrupted by Ctrl-C, then read twice more (its content).
# Their compressed bytes are not copied, and no work of an interrupted call
# runs on beside the next.
def test_a_segment_held_whole_costs_its_content_and_the_file_bytes(files):
    report = measure(files, "ms_window", "xic")
    assert report.get("result") == 1, report
    bound = SHADOW * (M.WINDOW + os.path.getsize(files["ms_window"]) + 8 * MiB) + SLACK
    assert report["peak"] <= bound, f"peaked at {report['peak'] / MiB:.1f} MiB"


def test_an_uncompressed_segment_is_not_copied_beside_its_points(files):
    # 8 M point objects take more than the other calls' cap.
    report = M.measure(files["ms_plain"], "points", cap=CAP and 2 * CAP, env=child_env())
    assert report.get("result") == M.PLAIN, report
    # While the points are made, the file's window holds the segment's 64
    # MiB (taken from the reader, not copied), which the reader lets go
    # before the call ends: held after are the points and their list. A
    # copy beside them would add as much again at the peak.
    segment = 8 * M.PLAIN
    assert report["peak"] <= report["held"] + segment + 32 * MiB + SLACK, (
        f"peaked at {report['peak'] / MiB:.1f} MiB for {report['held'] / MiB:.1f} MiB held after")


def test_an_interrupted_decompression_leaves_no_work_beside_the_next_call(files):
    report = I.interrupt(files["ms_held_768"], "xic", 8, timeout=300, env=child_env())
    assert report["ended"] == ["KeyboardInterrupt"] and report["again"][0] == "result", report
    assert report["peak"] <= SHADOW * (M.HELD_768 + 64 * MiB) + SLACK, f"peaked at {report['peak'] / MiB:.1f} MiB"
