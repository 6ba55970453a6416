"""The package's modules load as separate extension modules that share one
C++ core: an object made by one module is the same C++ object to another."""

import concurrent.futures
import datetime
import importlib
import subprocess
import sys
import textwrap

import pytest

import zarnwriter as w
from kit import timing as T
from kit.imports import READ_SAMPLE, sample_file
from zarn_data_access._internal import _testing
from zarn_data_access._internal._reader import KxmFileReader


@pytest.mark.parametrize(
    "name",
    [
        "zarn_data_access._internal._enum",
        "zarn_data_access._internal._reader",
        "zarn_data_access._internal._description",
        "zarn_data_access._internal._index",
        "zarn_data_access.zstd",
        "zarn_data_access.qual",
        "zarn_data_access.quan",
        "zarn_data_access.access",
    ],
)
def test_each_deliverable_is_its_own_extension_module(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(".so")
    assert module.__name__ == name


def test_reader_made_by_one_module_is_accepted_by_another(tmp_path):
    path = tmp_path / "f.zarn"
    path.write_bytes(bytes([0x05, 0x06, 0x07]))
    reader = KxmFileReader._KxmFileReader__create_instance(str(path))
    try:
        # _testing moves the reader and reads through the C++ object that
        # _reader made; the move is visible through _reader's interface.
        assert _testing.reader_read_tiny_uint_at(reader, 1) == 6
        assert reader._KxmFileReader__get_absolute_position() == 2
        assert reader._KxmFileReader__read_tiny_uint() == 7
        other = KxmFileReader._KxmFileReader__create_instance(str(path))
        assert _testing.reader_address(reader) != _testing.reader_address(other)
        other._KxmFileReader__stream.close()
    finally:
        reader._KxmFileReader__stream.close()


def test_foreign_object_is_refused_by_cpp_code():
    with pytest.raises(TypeError):
        _testing.reader_read_tiny_uint_at(object(), 0)


INTERNAL = ["zarn_data_access._internal._enum", "zarn_data_access._internal._reader",
            "zarn_data_access._internal._description", "zarn_data_access._internal._index"]


@pytest.mark.parametrize("name, loads, never", [
    ("zarn_data_access.qual", INTERNAL, ["zarn_data_access.quan", "zarn_data_access.access"]),
    # quan works on the objects it is given and loads none of their modules
    ("zarn_data_access.quan", [], INTERNAL + ["zarn_data_access.qual", "zarn_data_access.access"]),
    ("zarn_data_access.access", INTERNAL + ["zarn_data_access.exception", "zarn_data_access.qual",
                                            "zarn_data_access.quan"], []),
])
def test_a_module_loads_what_it_imports_and_nothing_else(name, loads, never):
    code = ("import sys, importlib\n"
            f"importlib.import_module({name!r})\n"
            "print([m for m in sys.modules if m.startswith('zarn_data_access')])\n")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    loaded = set(eval(out))
    assert set(loads) <= loaded
    assert not set(never) & loaded


def test_the_shipped_test_hooks_refuse_what_they_cannot_do(make_reader):
    from zarn_data_access._internal import _testing
    from zarn_data_access.exception import ZarnException
    with pytest.raises(MemoryError):
        _testing.make_spectrum_points(2**61)
    with pytest.raises(ZarnException):
        _testing.make_spectrum_indices(make_reader(bytes(8)), 2**63 - 1, [1])
    with pytest.raises(TypeError):
        _testing.spectrum_supplemental_contains(3, "x")


@pytest.mark.parametrize("name, source, missing", [
    ("zarn_data_access._internal._description", "zarn_data_access.common", "CompoundTypes"),
    ("zarn_data_access._internal._index", "zarn_data_access._internal._description", "InternalSpectrumDescription"),
    ("zarn_data_access.qual", "zarn_data_access._internal._description", "TripleQScanTypes"),
    ("zarn_data_access.access", "zarn_data_access._internal._reader", "KxmFileReader"),
])
def test_a_module_that_cannot_take_a_name_fails_to_load_and_the_process_goes_on(name, source, missing):
    code = ("import importlib\n"
            f"delattr(importlib.import_module({source!r}), {missing!r})\n"
            "try:\n"
            f"    importlib.import_module({name!r})\n"
            "except ImportError as e:\n"
            "    print(repr(e.__cause__))\n"
            "print('alive')\n")
    run = T.run_child([sys.executable, "-c", code], 60, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [repr(AttributeError(f"module {source!r} has no attribute {missing!r}")),
                                       "alive"]


EXTENSION_MODULES = ["zarn_data_access._internal._enum", "zarn_data_access._internal._common",
                     "zarn_data_access._internal._reader", "zarn_data_access._internal._description",
                     "zarn_data_access._internal._index", "zarn_data_access._internal._testing",
                     "zarn_data_access.zstd", "zarn_data_access.converter", "zarn_data_access.qual",
                     "zarn_data_access.quan", "zarn_data_access.access"]


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_a_module_imports_the_shared_state_before_it_sets_itself_up(name):
    # Threads that import different modules at once share one registry of
    # types only if each module imports _internal._state before nanobind
    # sets it up: when the state's import begins, the module imported alone
    # is the one extension module of the package that has begun, and
    # nanobind has made no state yet (it keeps it in the interpreter's
    # dictionary).
    code = textwrap.dedent(f"""
        import ctypes, importlib, sys
        # The dictionary is borrowed: taken as an address, not a py_object
        # result (which ctypes takes as a new reference).
        get_dict = ctypes.pythonapi.PyInterpreterState_GetDict
        get_dict.restype, get_dict.argtypes = ctypes.c_void_p, [ctypes.c_void_p]
        ctypes.pythonapi.PyInterpreterState_Get.restype = ctypes.c_void_p
        class Watch:
            def find_spec(self, fullname, path, target=None):
                if fullname == "zarn_data_access._internal._state":
                    state = ctypes.cast(get_dict(ctypes.pythonapi.PyInterpreterState_Get()), ctypes.py_object).value
                    print(sorted(n for n, m in sys.modules.items() if n.startswith("zarn_data_access")
                                 and str(getattr(m, "__file__", "")).endswith(".so")),
                          [k for k in state if k.startswith("__nb_internals")])
        sys.meta_path.insert(0, Watch())
        importlib.import_module({name!r})
    """)
    run = T.run_child([sys.executable, "-c", code], 60, capture_output=True, text=True)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", f"{[name]} []\n")


# The child: reads the sample (`read`), then makes a second module object of
# each extension module, loaded by its path beside the import; then drops
# each alone from sys.modules and imports it again; after that imports the
# package again with its modules purged from sys.modules, as a plugin
# reloader does. It prints what each attempt gave (a module, or the
# ImportError's text), whether importlib.reload gave the module itself back,
# how the module imported again compares with the first (a new object with
# the same names, bound to the same objects) and whether the modules
# imported first read the sample as before.
MADE_TWICE = textwrap.dedent("""
    import _imp, importlib, sys, types
    from zarn_data_access.access import ZarnFile
    from zarn_data_access.common import ValueRange
    def read(path):
        with ZarnFile(path) as f:
            m = f.get_measurement(0)
            ms = m.get_qual_analysis(0)
            condition = ms.unique_acquisition_conditions[0]
            return repr((m.sample_name, m.measurement_date_time, ms.get_spectrum(1).get_spectrum_points(),
                         ms.get_tic(condition), m.get_quan_analysis(0).chromatogram_points,
                         m.get_quan_analysis(0).quan_analysis_type))
    path, modules = sys.argv[1], sys.argv[2:]
    expected = read(path)
    def attempt(make):
        try:
            make()
            return "module"
        except ImportError as e:
            return str(e)
    for name in modules:
        module = importlib.import_module(name)
        def by_path():
            # What the extension loader does with a module found at a path:
            # make the module object from the file, then run its initialiser.
            where = types.SimpleNamespace(name=name, origin=module.__file__)
            _imp.exec_dynamic(_imp.create_dynamic(where))
        print(name, attempt(by_path), importlib.reload(module) is module, read(path) == expected, flush=True)
    own = {"__name__", "__loader__", "__package__", "__spec__", "__file__"}
    for name in modules:
        module = sys.modules.pop(name)
        again = importlib.import_module(name)
        names = {k for k in vars(module) if k not in own}
        print(name, again is not module, names == {k for k in vars(again) if k not in own},
              all(getattr(again, k) is getattr(module, k) for k in names), read(path) == expected, flush=True)
    for name in [n for n in sys.modules if n.startswith("zarn_data_access")]:
        del sys.modules[name]
    for name in modules:
        print(name, attempt(lambda: importlib.import_module(name)), flush=True)
    print(read(path) == expected, flush=True)
""")


PURGED = ("cannot import {!r}: the package's modules were removed from sys.modules after they were imported, "
          "and the package cannot be imported again in this process")


def test_a_module_made_a_second_time_is_refused_and_the_first_reads_on(tmp_path):
    # A module object made beside the first is refused. A module dropped
    # from sys.modules alone imports again as a new module object holding
    # the first one's own objects. After the whole package was dropped, a
    # new import would mix new exception types and enumerations with the
    # extensions' first ones: refused, naming the module imported.
    moment = datetime.datetime(2020, 1, 2, 3, 4, 5)
    spectra = [(w.spectrum_description(retention_time=0.5 * k, ms_level=1, polarity=1),
                w.spectrum_block(w.spectrum_plain([138.0, 195.0], [20.0, 40.0 + k]))) for k in range(3)]
    srm = (w.function_description(False, w.quan_description(compound_name="C", quan_analysis_type=4,
                                                             detector_type=1)),
           w.chromatogram_block(w.chromatogram_plain([0.5, 1.0], [12.0, 480.0])))
    path = tmp_path / "sample.zarn"
    path.write_bytes(w.measurement_file((3, 6, 0), [
        (w.measurement_description("m", sample_name="S", measurement_date_time=w.ticks(moment, utc=True)),
         [(w.function_description(True, w.qual_description(detector_type=1)), spectra), srm])]))
    modules = ["zarn_data_access._internal._state"] + EXTENSION_MODULES
    run = T.run_child([sys.executable, "-c", MADE_TWICE, str(path), *modules], 60, capture_output=True, text=True)
    refused = "cannot load module {!r} more than once per process"
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == (
        [f"{name} {refused.format(name)} True True" for name in modules]
        + [f"{name} True True True True" for name in modules]
        + [f"{name} {PURGED.format(name)}" for name in modules]
        + ["True"])


# The child imports the package for the first time inside a block that puts
# sys.modules back as it was (test suites isolate imports so), keeping a
# function and classes of its modules, then uses them once the modules are
# gone from sys.modules and collected, were they not kept.
KEPT_AFTER_PURGE = READ_SAMPLE + """
import functools, gc, sys
from unittest import mock
with mock.patch.dict(sys.modules):
    from zarn_data_access.zstd import decompress, ZstdError
    from zarn_data_access.access import ZarnFile
    from zarn_data_access.qual import Spectrum
    from zarn_data_access.converter import WbnConverter
assert not [n for n in sys.modules if n.startswith("zarn_data_access")]
gc.collect()
for kept in (decompress, ZarnFile, Spectrum, WbnConverter):
    wrapper = functools.wraps(kept)(lambda *args: None)
    print(kept.__qualname__, wrapper.__name__, kept.__module__, bool(kept.__doc__))
print(decompress(b"(\\xb5/\\xfd \\x00\\x01\\x00\\x00", 10), issubclass(ZstdError, Exception))
with ZarnFile(sys.argv[1]) as f:
    print(f.get_measurement(0).sample_name)
for name in ("zarn_data_access.access", "zarn_data_access.common"):
    try:
        __import__(name)
    except ImportError as e:
        print(e)
"""


def test_what_a_caller_kept_from_purged_modules_keeps_working(tmp_path):
    # Each module made first stays alive for the process, so its functions'
    # and classes' names and docs read (they crashed, reading the freed
    # module), and the exit reports no leak. The purged package cannot be
    # imported again: its modules are made once, and hold the first
    # exception types and enumerations. The error names the module the
    # caller imported (the value module's import fails in an internal one).
    path, _ = sample_file(tmp_path)
    run = T.run_child([sys.executable, "-c", KEPT_AFTER_PURGE, str(path)], 60, capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == [
        "decompress decompress zarn_data_access.zstd True",
        "ZarnFile ZarnFile zarn_data_access.access True",
        "Spectrum Spectrum zarn_data_access.qual True",
        "WbnConverter WbnConverter zarn_data_access.converter True",
        "b'' True",
        "S",
        PURGED.format("zarn_data_access.access"),
    PURGED.format("zarn_data_access.common")]


# The child: two threads leave a barrier at a tiny switch interval, one to
# import the module, the other to make a module object of the same file as
# the extension loader does (importlib.util and _imp load a module by its
# path so). Either may be first; the other gets ImportError, and the
# module the first made works. When the import made it, the package
# imports and reads after.
BY_PATH_RACE = READ_SAMPLE + """
import _imp, importlib.util, sys, threading, types
import zarn_data_access._internal._state
name, order, path = sys.argv[1:]
origin = importlib.util.find_spec(name).origin
results = {}
barrier = threading.Barrier(2)
def by_import():
    barrier.wait()
    try:
        results["import"] = importlib.import_module(name)
    except ImportError as e:
        results["import"] = str(e)
def by_path():
    barrier.wait()
    try:
        module = _imp.create_dynamic(types.SimpleNamespace(name=name, origin=origin))
        _imp.exec_dynamic(module)
        results["path"] = module
    except ImportError as e:
        results["path"] = str(e)
sys.setswitchinterval(1e-6)
threads = [threading.Thread(target=f) for f in ((by_import, by_path) if order == "import" else (by_path, by_import))]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.setswitchinterval(0.005)
made = [how for how, got in results.items() if not isinstance(got, str)]
refused = [got for got in results.values() if isinstance(got, str)]
module = results[made[0]] if len(made) == 1 else None
works = module is not None and type(module.TripleQScanTypes).__name__ == "EnumType"
print(len(made), refused, works, read_sample(path) if made == ["import"] else "")
"""


@pytest.mark.parametrize("order", ["import", "path"])
@pytest.mark.parametrize("name", ["zarn_data_access._internal._enum", "zarn_data_access._internal._description",
                                  "zarn_data_access.qual"])
def test_a_module_loaded_by_its_path_beside_its_import_is_made_once(tmp_path, name, order):
    # The module counts as made from the moment its first initialiser
    # starts, which gives the GIL up while it makes its values: a second
    # module object made meanwhile is refused (both ran the initialiser,
    # which crashed, aborted on a duplicate key, or left the package
    # unable to import).
    path, sample = sample_file(tmp_path)
    refused = [f"cannot load module {name!r} more than once per process"]
    for _ in range(8):
        run = T.run_child([sys.executable, "-c", BY_PATH_RACE, name, order, str(path)], 60,
                          capture_output=True, text=True)
        assert (run.returncode, run.stderr) == (0, "")
        assert run.stdout in (f"1 {refused} True {sample}\n", f"1 {refused} True \n")


# The child imports `name` while a finder refuses to find `refused`, twice,
# then without it, and prints what each import gave; then the package reads.
REFUSED_IMPORT = READ_SAMPLE + """
import importlib, sys
name, refused, path = sys.argv[1:]
class Refuse:
    def find_spec(self, fullname, path, target=None):
        if fullname == refused:
            raise ImportError("refused")
def attempt():
    try:
        importlib.import_module(name)
        return "imported"
    except ImportError as e:
        return f"{e} {e.__cause__!r}"
sys.meta_path.insert(0, Refuse())
print(attempt())
print(attempt())
sys.meta_path.pop(0)
print(attempt())
print(read_sample(path))
"""

NOT_MADE = "Encountered an error while initializing the extension. ImportError('refused')"


@pytest.mark.parametrize("name, refused, second, third", [
    # Failed at an import before it made anything: made by the next import.
    ("zarn_data_access._internal._index", "zarn_data_access._internal._description", NOT_MADE, "imported"),
    ("zarn_data_access.access", "zarn_data_access._internal._reader", NOT_MADE, "imported"),
    ("zarn_data_access.converter", "subprocess", "refused None", "imported"),
    # Failed once it had registered functions and classes: never made again.
    *[("zarn_data_access._internal._testing", "zarn_data_access._internal._description",
       "cannot load module 'zarn_data_access._internal._testing': its first initialisation in this process failed "
       "None", "cannot load module 'zarn_data_access._internal._testing': its first initialisation in this process "
       "failed None")],
])
def test_a_module_whose_first_initialisation_failed_is_made_again_only_if_it_made_nothing(tmp_path, name, refused,
                                                                                          second, third):
    path, sample = sample_file(tmp_path)
    run = T.run_child([sys.executable, "-c", REFUSED_IMPORT, name, refused, str(path)], 60,
                      capture_output=True, text=True)
    first = "refused None" if name.endswith("converter") else NOT_MADE
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == [first, second, third, sample]


# The child imports `name` with a finder that raises KeyboardInterrupt at
# its N-th search (none: 0), then imports it again without the finder and
# reads. It prints what the first import gave and the searches it made.
# The other libraries the package imports are imported first: some of
# CPython's own modules cannot be imported again once an interrupt cut
# their import short (3.13's pathlib).
INTERRUPTED_IMPORT = READ_SAMPLE + """
import importlib, sys
import concurrent.futures, dateutil.tz, subprocess, tempfile
name, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
searches = 0
class Interrupt:
    def find_spec(self, fullname, path, target=None):
        global searches
        searches += 1
        if searches == n:
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupt())
try:
    importlib.import_module(name)
    first = "imported"
except BaseException as e:
    first = type(e).__name__
sys.meta_path.pop(0)
importlib.import_module(name)
print(first, searches, read_sample(path))
"""


@pytest.mark.parametrize("name", ["zarn_data_access.access", "zarn_data_access.converter"])
def test_a_ctrl_c_at_any_search_of_the_first_import_reaches_the_caller_and_the_next_import_works(tmp_path, name):
    # At every search the import makes, inside a module's initialiser or
    # not, the caller gets the KeyboardInterrupt itself (inside one it got
    # an ImportError, which code treating the package as optional takes
    # for a missing package), and the next import makes the package.
    path, sample = sample_file(tmp_path)

    def run(n):
        child = T.run_child([sys.executable, "-c", INTERRUPTED_IMPORT, name, str(n), str(path)], 60,
                            capture_output=True, text=True)
        assert (child.returncode, child.stderr) == (0, ""), n
        first, searches, read = child.stdout.split(" ", 2)
        assert read == sample + "\n", n
        return first, int(searches)

    first, searches = run(0)
    assert first == "imported" and searches > 10
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert list(pool.map(run, range(1, searches + 1))) == [("KeyboardInterrupt", n) for n in range(1, searches + 1)]


# The child imports the enumerations' module again and again, raising
# KeyboardInterrupt (as a signal handler does) at the N-th call of the enum
# module's Python code in the N-th import, until one import makes no more
# calls than that; then it prints what the imports gave and reads the
# enumerations.
INTERRUPTED_ENUMERATIONS = """
import enum, importlib, sys
import zarn_data_access._internal._state
def interrupt_at(n):
    calls = 0
    def trace(frame, event, arg):
        nonlocal calls
        if event == "call" and frame.f_code.co_filename == enum.__file__:
            calls += 1
            if calls == n:
                sys.settrace(None)
                raise KeyboardInterrupt
    return trace
outcomes = []
while not outcomes or outcomes[-1] != "imported":
    sys.settrace(interrupt_at(len(outcomes) + 1))
    try:
        importlib.import_module("zarn_data_access._internal._enum")
        outcomes.append("imported")
    except BaseException as e:
        outcomes.append(type(e).__name__)
    sys.settrace(None)
from zarn_data_access._internal._enum import DetectorTypes, ZarnSymbols
print(len(outcomes), sorted(set(outcomes[:-1])), repr(DetectorTypes(1)), len(ZarnSymbols))
"""


def test_a_ctrl_c_while_the_enumerations_are_made_reaches_the_caller_and_the_next_import_makes_them():
    # The enumerations are made by the enum module's Python code, where a
    # signal handler may raise at any call: the import fails with that
    # exception (it ended the process, thrown through nanobind's code that
    # cannot throw) and leaves nothing made, so the next import makes them.
    run = T.run_child([sys.executable, "-c", INTERRUPTED_ENUMERATIONS], 120, capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    attempts, rest = run.stdout.split(" ", 1)
    assert int(attempts) > 100 and rest == "['KeyboardInterrupt'] DetectorTypes.MS 42\n"


def test_the_package_imports_with_deprecation_warnings_as_errors():
    # Every module imports dateutil's tz at import; a release that warns
    # there (2.8.2 on 3.12) would fail a program run with -W error.
    code = ("import zarn_data_access.access, zarn_data_access.converter, zarn_data_access.qual, "
            "zarn_data_access.quan, zarn_data_access.zstd, zarn_data_access.common")
    run = T.run_child([sys.executable, "-W", "error::DeprecationWarning", "-c", code], 60,
                      capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")


# The child imports the package with a tracer that looks, at each call of
# Python code made while an extension module's initialiser of the package
# runs (not one of CPython's own), whether
# that module holds a name yet, and prints how many calls it saw and the
# ones made once it did. The test hooks' module is left out: it imports a
# module last on purpose (its tests refuse that import).
PYTHON_CODE_IN_INITIALISERS = """
import _imp, sys
# The import's own names, and the module's answer to a missing name while
# it is made.
OWN = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__getattr__"}
def initialised(frame):
    while frame is not None:
        if frame.f_code.co_name == "_call_with_frames_removed" and frame.f_locals.get("f") is _imp.exec_dynamic:
            return frame.f_locals["args"][0]
        frame = frame.f_back
calls, late = 0, set()
def trace(frame, event, arg):
    global calls
    module = initialised(frame.f_back) if event == "call" else None
    if module is not None and module.__name__.startswith("zarn_data_access."):
        calls += 1
        if set(vars(module)) - OWN:
            late.add(f"{module.__name__}: {frame.f_code.co_filename} {frame.f_code.co_name}")
sys.settrace(trace)
import zarn_data_access.access, zarn_data_access.converter, zarn_data_access.quan, zarn_data_access.zstd
sys.settrace(None)
print(calls > 1000, sorted(late))
"""


def test_an_initialiser_runs_its_python_code_before_its_module_holds_a_name():
    # A signal handler runs at a call of Python code: one that raised after
    # the module held names left it half made, and every later import of
    # the package in the process failed (the enumerations' values learnt
    # after the description module's names; an enumeration member's value
    # read after the qualitative module's; the converter's exit hook
    # registered after its names; nanobind's set-up after the shared
    # state's table).
    run = T.run_child([sys.executable, "-c", PYTHON_CODE_IN_INITIALISERS], 60, capture_output=True, text=True)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "True []\n")


# The child imports the package; as the initialiser of `name` returns, it
# raises KeyboardInterrupt in the import system's code (a profiler's event
# there, where a signal that arrived while the initialiser ran C code is
# handled), which drops the made module from sys.modules. It prints what
# the first import gave and whether the module stayed, then imports the
# package again and reads.
PENDING_AS_INITIALISER_RETURNS = READ_SAMPLE + """
import _imp, importlib, sys
name, path = sys.argv[1:]
def profile(frame, event, arg):
    if event == "c_return" and arg is _imp.exec_dynamic and frame.f_locals["args"][0].__name__ == name:
        sys.setprofile(None)
        raise KeyboardInterrupt
sys.setprofile(profile)
try:
    importlib.import_module("zarn_data_access.access")
    importlib.import_module("zarn_data_access.converter")
    first = "imported"
except BaseException as e:
    first = type(e).__name__
sys.setprofile(None)
print(first, name in sys.modules)
import zarn_data_access.access, zarn_data_access.converter
print(read_sample(path))
"""


@pytest.mark.parametrize("name", ["zarn_data_access._internal._state"] + [
    n for n in EXTENSION_MODULES if n not in ("zarn_data_access._internal._testing", "zarn_data_access.quan",
                                              "zarn_data_access.zstd")])
def test_a_ctrl_c_handled_as_an_initialiser_returns_leaves_the_package_importable(tmp_path, name):
    # The made module, dropped by the import system, imports again as a new
    # module object holding the first one's objects (it was refused as a
    # second module object, and the package could not be imported again).
    path, sample = sample_file(tmp_path)
    run = T.run_child([sys.executable, "-c", PENDING_AS_INITIALISER_RETURNS, name, str(path)], 60,
                      capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines() == ["KeyboardInterrupt False", sample]


# The child interrupts the converter's registration of its exit hook once,
# then imports the converter again, and prints what the first import gave,
# how many registrations were tried and how many hooks were added.
INTERRUPTED_EXIT_HOOK = """
import threading
from concurrent.futures import ThreadPoolExecutor  # registers its own hook
tried = []
register = threading._register_atexit
def interrupt_first(hook, *args, **kwargs):
    tried.append(hook)
    if len(tried) == 1:
        raise KeyboardInterrupt
    return register(hook, *args, **kwargs)
threading._register_atexit = interrupt_first
hooks = len(threading._threading_atexits)
try:
    import zarn_data_access.converter
    print("imported")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
import zarn_data_access.converter
print(len(tried), len(threading._threading_atexits) - hooks)
"""


def test_a_ctrl_c_in_the_registration_of_the_converters_exit_hook_fails_the_import_and_the_next_registers_it():
    # The interrupt was dropped: the import went on, and the process had no
    # hook to end the conversions at exit.
    run = T.run_child([sys.executable, "-c", INTERRUPTED_EXIT_HOOK], 60, capture_output=True, text=True)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "KeyboardInterrupt\n2 1\n")
