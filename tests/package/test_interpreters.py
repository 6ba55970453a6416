"""The package lives in the main interpreter only: an import of any of its
extension modules in a sub-interpreter raises ImportError before it touches
anything the process shares, whichever interpreter imports first, and the
main interpreter reads on unharmed. Each case runs in a child interpreter,
so that a crash fails one case."""

import importlib.util
import re
import sys

import pytest

from kit import timing as T
from kit.qual import shared_block_file

MODULES = ["zarn_data_access._internal._state", "zarn_data_access._internal._enum",
           "zarn_data_access._internal._common", "zarn_data_access._internal._reader",
           "zarn_data_access._internal._description", "zarn_data_access._internal._index",
           "zarn_data_access._internal._testing", "zarn_data_access.zstd", "zarn_data_access.converter",
           "zarn_data_access.qual", "zarn_data_access.quan", "zarn_data_access.access"]
REFUSED = "ImportError: zarn_data_access can be imported in the main interpreter only"

# An XIC of the file at `path`, as (retention time, intensity) pairs.
READ = """
from zarn_data_access.access import ZarnFile
from zarn_data_access.common import ValueRange
from zarn_data_access.qual import ChromatogramFilterOption
with ZarnFile(path) as f:
    ms = f.get_measurement(0).get_qual_analysis(0)
    option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 100.5))
    xic = [(p.retention_time, p.intensity) for p in ms.get_xic(option)]
"""

# A sub-interpreter's code: it imports every extension module, or reads as
# the main one does; each outcome is printed.
SUB_IMPORTS = f"""
import importlib
for name in {MODULES!r}:
    try:
        importlib.import_module(name)
        print(name, "imported", flush=True)
    except ImportError as e:
        print(name, f"{{type(e).__name__}}: {{e}}", flush=True)
"""
SUB_READS = """
try:
    exec(READ)
    print("sub read", xic, flush=True)
except ImportError as e:
    print("sub", f"{type(e).__name__}: {e}", flush=True)
"""

# The child: `steps` in order, "main" reading in the main interpreter, "sub"
# and "sub-read" in a sub-interpreter of `kind` made for the step.
CHILD = """
import sys
path, kind, steps = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
try:
    import _interpreters as interpreters
    create = lambda: interpreters.create(kind)
except ImportError:
    import _xxsubinterpreters as interpreters
    create = lambda: interpreters.create(isolated=kind == "isolated")
for step in steps:
    if step == "main":
        exec(READ)
        print("main read", xic, flush=True)
    else:
        sub = create()
        code = SUB_IMPORTS if step == "sub" else f"path, READ = {path!r}, {READ!r}\\n{SUB_READS}"
        interpreters.run_string(sub, code)
        interpreters.destroy(sub)
"""


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return shared_block_file(tmp_path_factory.mktemp("interpreters") / "sample.zarn", 4, 200)


@pytest.mark.parametrize("kind, steps", [
    ("legacy", "sub,main"),
    ("legacy", "main,sub,main"),
    ("legacy", "sub-read,main"),
    # A sub-interpreter with its own GIL is refused by the interpreter itself.
    ("isolated", "sub,main"),
    ("isolated", "main,sub-read,main"),
])
def test_a_sub_interpreter_is_refused_and_the_main_one_reads_on(sample, kind, steps):
    if not any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters")):
        pytest.skip("this interpreter makes no sub-interpreters")
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("CPython 3.11's sub-interpreters share the GIL")
    script = f"READ = {READ!r}\nSUB_IMPORTS = {SUB_IMPORTS!r}\nSUB_READS = {SUB_READS!r}\n{CHILD}"
    run = T.run_child([sys.executable, "-c", script, sample, kind, steps], 60, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    read = {"path": sample}
    exec(READ, read)
    refused = "ImportError" if kind == "isolated" else REFUSED
    expected = []
    for step in steps.split(","):
        if step == "main":
            expected.append(f"main read {read['xic']}")
        else:
            expected += [f"{name} {refused}" for name in (MODULES if step == "sub" else ["sub"])]
    lines = run.stdout.splitlines()
    if kind == "isolated":
        # The interpreter's own message, which names the module.
        lines = [re.sub(r"ImportError: .*", "ImportError", line) for line in lines]
    assert lines == expected
