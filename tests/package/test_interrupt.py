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

import os

import pytest

from kit import interrupt as I

pytestmark = pytest.mark.serial

# Bounds for a loaded machine and the sanitizers, beside the one relative
# to the call's whole length.
ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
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


@pytest.mark.parametrize("name, call, checks", CASES, ids=[f"{name}-{call}" for name, call, _ in CASES])
def test_ctrl_c_ends_the_call_soon_and_the_file_reads_the_same(files, name, call, checks):
    report = I.interrupt(files[name], call, checks, timeout=300)
    assert report["ended"] == ["KeyboardInterrupt"], report
    assert report["latency"] < min(LATENCY, max(report["full"] / 2, 0.25)), report
    assert report["gap"] < GAP, report
    assert report["same"], report
