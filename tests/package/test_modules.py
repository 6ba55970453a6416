"""The package's modules load as separate extension modules that share one
C++ core: an object made by one module is the same C++ object to another."""

import datetime
import importlib
import subprocess
import sys
import textwrap

import pytest

import zarnwriter as w
from kit import timing as T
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
# each extension module, loaded by its path beside the import, and after
# that imports the package again with its modules purged from sys.modules,
# as a plugin reloader does. It prints what each attempt gave (a module, or
# the ImportError's text), whether importlib.reload gave the module itself
# back, and whether the modules imported first read the sample as before.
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
    for name in [n for n in sys.modules if n.startswith("zarn_data_access")]:
        del sys.modules[name]
    for name in modules:
        print(name, attempt(lambda: importlib.import_module(name)), flush=True)
    print(read(path) == expected, flush=True)
""")


def test_a_module_made_a_second_time_is_refused_and_the_first_reads_on(tmp_path):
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
        + [f"{name} {refused.format(name)}" for name in modules]
        + ["True"])
