"""No code of the bindings waits for a static's guard (__cxa_guard_acquire):
a static whose initialiser runs Python code deadlocks when a second thread
reaches it while the first has given the GIL up. Values made once are made
by the modules' initialisers, by a Kept (src/bind/threading/once.hpp) or constantly
(src/bind/threading.hpp says so). The check reads the object files of the
build that installed the package under test: ./dev builds .venvs/NAME's
package in build/NAME."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def binding_objects():
    """The object files of src/bind in the build of the running interpreter's
    package, as its build.ninja lists them."""
    prefix = Path(sys.prefix).resolve()
    if prefix.parent != ROOT / ".venvs":
        pytest.skip(f"{prefix} was not set up by ./dev: the package's object files are not at hand")
    build = ROOT / "build" / prefix.name
    rules = (build / "build.ninja").read_text()
    objects = [build / name for name in re.findall(r"^build (CMakeFiles/\S+/src/bind/\S+\.o):", rules, re.M)]
    assert objects and all(o.is_file() for o in objects)
    return objects


def test_no_binding_code_takes_a_static_guard():
    # Each object file that calls __cxa_guard_acquire, with the statics whose
    # guards it takes: make each at module import, by a Kept, or constantly.
    tools = {name: shutil.which(name) for name in ("nm", "c++filt")}
    assert all(tools.values()), "binutils' nm and c++filt read the object files"
    guarded = {}
    for path in binding_objects():
        symbols = subprocess.run([tools["nm"], str(path)], capture_output=True, text=True, check=True).stdout
        if re.search(r"\bU __cxa_guard_acquire$", symbols, re.M):
            local = "\n".join(re.findall(r" (_ZGVZ\S+)$", symbols, re.M))
            names = subprocess.run([tools["c++filt"]], input=local, capture_output=True, text=True, check=True).stdout
            guarded[path.name] = names.splitlines()
    assert guarded == {}
