"""Ctrl-C ends a long call at once, lets other threads run meanwhile, and
the file reads the same after: each call runs in a child interpreter of its
own (kit.interrupt) on a small file whose segments decompress to many MiB;
the signal is sent once the call has come some way (a number of the core's
interruption checks), handled as Python handles SIGINT. The call must end
with KeyboardInterrupt, soon (the core answers signals every 100 ms; a call
that answers only when done ends about its whole length after the signal),
a Python thread must get the GIL meanwhile within a few switch intervals,
and the same call made again must give what it gives on the file opened
anew."""

import pytest

from kit import interrupt as I
from kit import memory as M
from kit import timing as T

pytestmark = pytest.mark.serial

# Bounds for a loaded machine and the sanitizers, beside the one relative
# to the call's whole length.
ASAN = T.ASAN
LATENCY = 3.0 if ASAN else 1.0
# The longest a thread may wait for the GIL (the switch interval is 5 ms).
GAP = 0.75 if ASAN else 0.25

# (file, call, interruption checks before the signal, about a quarter of
# the call's time in; most checks of a streamed segment come as it is
# decompressed, before its points are decoded): streamed segments of 256 MiB
# under the walks; a streamed segment of 16 MiB whose every point becomes an
# object (the whole call is less than twice the core's 100 ms between
# answers: signalled earlier); 300 spectra each decompressing a segment held
# whole; one segment held whole whose decompression alone takes most of a
# second; an uncompressed segment whose every point becomes an object; the
# 33 M point objects of a streamed segment of 256 MiB. Under the sanitizer,
# which slows every step down, a quarter of each large segment and a tenth
# of the 300 spectra are long enough (the checks before the signal likewise).
CASES = [
    ("ms_three", "xic", 6700),
    ("ms", "multiple_xic", 9300),
    ("ms_held", "points", 296),
    ("ms_held", "read_spectrum", 296),
    ("quan_held", "quan", 296),
    ("ms_300_held", "xic", 1000),
    ("ms_held_768", "xic", 8),
    ("ms_plain", "points", 30),
    ("ms_plain", "read_spectrum", 30),
    ("ms", "points", 4900),
]
if ASAN:
    SMALLER = {"ms_three": ("ms_three_64", 4), "ms": ("ms_64", 4), "ms_300_held": ("ms_30_held", 10),
               "ms_held_768": ("ms_held_192", 4), "ms_plain": ("ms_plain_2m", 4)}
    CASES = [(SMALLER[name][0], call, checks // SMALLER[name][1]) if name in SMALLER else (name, call, checks)
             for name, call, checks in CASES]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return I.write_files(str(tmp_path_factory.mktemp("interrupt")), sorted({name for name, _, _ in CASES}))


def missed(report):
    """The bounds on time that a report misses, each with by how much."""
    bounds = {"latency": min(LATENCY, max(report["full"] / 2, 0.25)), "gap": GAP}
    return [f"{name}: {report[name]:.3f} s, bound {bound:.3f} s ({report[name] - bound:.3f} s over)"
            for name, bound in bounds.items() if report[name] is not None and report[name] >= bound]


@pytest.mark.parametrize("name, call, checks", CASES, ids=[f"{name}-{call}" for name, call, _ in CASES])
def test_ctrl_c_ends_the_call_soon_and_the_file_reads_the_same(files, name, call, checks):
    report = I.interrupt(files[name], call, checks, timeout=300)
    assert report["ended"] == ["KeyboardInterrupt"], report
    assert report["latency"] is not None and not missed(report), (missed(report), report)
    assert report["same"], report


# The kit's own check: a call that keeps the GIL for a second while off a
# processor, in a sleep that no signal ends (_testing.hold_gil), is long.
# Kept before the call proper, it is the other thread's wait for the GIL;
# kept after one interruption check has sent the signal (the sleep begins
# once the signal is out), it is also the latency.
HELD = {
    "gap": (f"(_testing.hold_gil(1.0), {M.CALLS['points'][2]})[1]", 296),
    "latency": ("_testing.hold_gil(1.0, checks=1)", 1),
}


@pytest.mark.parametrize("kept", list(HELD))
def test_the_kit_finds_a_call_that_keeps_the_gil_while_blocked(files, kept):
    code, checks = HELD[kept]
    report = I.interrupt(files["ms_held"], "points", checks, timeout=300, code=code)
    assert report["ended"] == ["KeyboardInterrupt"], report
    assert any(m.startswith(kept + ":") for m in missed(report)), report
