"""Large test files, written once and shared by every test process that
asks: pytest-xdist's workers, and the suites of every interpreter and build
of one `./dev test`.

cached(name, write, *args) is the path of the file that write(path, *args)
writes. The file's name holds a digest of what makes its bytes: the sources
of the test writer and of the helpers (tests/zarnwriter, and tests/kit,
where kit.memory's files are made), the source file that defines `write`,
the version of zstandard, which compresses, and the arguments; a change to
any of them makes the file anew under another name. The folder is
$ZARN_TEST_FILES, or build/test-files of the repository. A process writes a
file holding an exclusive lock of its own (NAME.lock), into a name of its
own that it then renames: processes asking at once wait for the one that
writes it, and none ever reads a file half-written.
"""

import fcntl
import functools
import hashlib
import inspect
import os

import zstandard

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = [os.path.join(ROOT, "tests", "zarnwriter"), os.path.join(ROOT, "tests", "kit")]


def folder():
    return os.environ.get("ZARN_TEST_FILES") or os.path.join(ROOT, "build", "test-files")


@functools.cache
def _source_digest(extra):
    h = hashlib.sha256(zstandard.__version__.encode())
    paths = sorted(os.path.join(d, n) for d in SOURCES for n in os.listdir(d) if n.endswith(".py"))
    for path in [*paths, extra]:
        with open(path, "rb") as f:
            h.update(b"\0" + os.path.relpath(path, ROOT).encode() + b"\0" + f.read())
    return h.hexdigest()


def cached(name, write, *args, key=None):
    """The path of the file `write(path, *args)` writes, written now unless
    a process has written it before. `key` stands for the arguments in the
    digest where their repr() is not the same in every process."""
    what = f"{_source_digest(inspect.getsourcefile(write))}\0{name}\0{write.__qualname__}\0"
    what += repr(args) if key is None else key
    where = folder()
    path = os.path.join(where, f"{name}-{hashlib.sha256(what.encode()).hexdigest()[:16]}.zarn")
    if os.path.exists(path):
        return path
    os.makedirs(where, exist_ok=True)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            partial = f"{path}.{os.getpid()}.partial"
            try:
                write(partial, *args)
                os.replace(partial, path)
            finally:
                if os.path.exists(partial):
                    os.remove(partial)
    return path
