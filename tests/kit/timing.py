"""Bounds on seconds that hold on every build. The sanitizer builds run
every step several times slower (their runtime is preloaded into the
interpreter, see ./dev's pytest_in), so a bound is scaled to the build
(`scaled`). A bound missed says which and by how much (`within`); a bound
that only guards against a hang (a child interpreter killed, a thread or
an event waited for) is generous, scaled, and says "hung/slow" with the
seconds taken (`run_child`, `communicate`, `joined`, `waited`, `result`)."""

import concurrent.futures
import os
import subprocess
import time

import pytest

PRELOAD = os.environ.get("LD_PRELOAD", "")
ASAN = "libasan" in PRELOAD
TSAN = "libtsan" in PRELOAD
SANITIZED = ASAN or TSAN
# How many times longer a step may take on this build: ThreadSanitizer
# slows threaded code down the most.
SLOWDOWN = 6 if TSAN else 4 if ASAN else 1


def scaled(seconds):
    """`seconds`, a bound on the plain build, on this build."""
    return seconds * SLOWDOWN


def within(took, bound, what):
    """Fails unless `took` seconds are below `bound` (already scaled)."""
    assert took < bound, f"{what}: took {took:.3f} s, bound {bound:.3f} s ({took - bound:.3f} s over)"


def hung(what, took, bound):
    pytest.fail(f"hung/slow: {what} took {took:.1f} s, bound {bound:.1f} s", pytrace=False)


def run_child(args, seconds, what="the child interpreter", **kwargs):
    """subprocess.run(args, **kwargs) under a guard of `seconds` (scaled);
    a child that outlives it is killed and the test fails."""
    bound, began = scaled(seconds), time.monotonic()
    try:
        return subprocess.run(args, timeout=bound, **kwargs)
    except subprocess.TimeoutExpired:
        hung(f"{what} (killed)", time.monotonic() - began, bound)


def communicate(child, seconds, what="the child interpreter"):
    """child.communicate() under a guard of `seconds` (scaled); a child that
    outlives it is killed and the test fails."""
    bound, began = scaled(seconds), time.monotonic()
    try:
        return child.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        hung(f"{what} (killed)", time.monotonic() - began, bound)


def joined(thread, seconds, what="the thread"):
    """Joins `thread` under a guard of `seconds` (scaled)."""
    bound, began = scaled(seconds), time.monotonic()
    thread.join(bound)
    if thread.is_alive():
        hung(f"{what} (still running)", time.monotonic() - began, bound)


def waited(event, seconds, what="the event"):
    """Waits for `event` (a threading.Event) under a guard of `seconds`
    (scaled)."""
    bound, began = scaled(seconds), time.monotonic()
    if not event.wait(bound):
        hung(f"{what} (not set)", time.monotonic() - began, bound)


def result(future, seconds, what="the future"):
    """future.result() under a guard of `seconds` (scaled)."""
    bound, began = scaled(seconds), time.monotonic()
    try:
        return future.result(bound)
    except concurrent.futures.TimeoutError:
        if future.done():
            raise
        hung(f"{what} (not done)", time.monotonic() - began, bound)
