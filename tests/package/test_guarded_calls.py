"""Every callable the package hands out marks its thread as one that entered
the package before it runs (the exit's guard, src/bind/threading/entry.cpp):
the functions, methods and property accessors of every module and class,
the classes' own calls (making an instance) and allocations, those of the
classes made outside nanobind (the point classes, the converter's option
classes), classmethods, and the functions the package makes after import
(a conversion's task, its exit hook, its program's start hook). A thread
that the interpreter would end inside one of them is parked instead of
unwound, on interpreters that unwind such threads
(tests/threads/test_exit_and_fork.py). Another library's modules and
classes are left as they are."""

import importlib
import os
import pathlib
import pkgutil
import re
import subprocess
import sys
import threading
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

import zarn_data_access
from kit import timing as T
from kit.conversion import STAND_IN_DIR, TIMEOUT, Conversions
from zarn_data_access import converter
from zarn_data_access._internal import _testing

SOURCES = pathlib.Path(__file__).parent.parent.parent / "src" / "bind"


def package_modules():
    """Every module of the package, imported (the shared libraries aside)."""
    for info in pkgutil.walk_packages(zarn_data_access.__path__, "zarn_data_access."):
        if not info.name.rpartition(".")[2].startswith("lib"):
            importlib.import_module(info.name)
    return {name: module for name, module in sys.modules.items() if name.split(".")[0] == "zarn_data_access"}


def is_bound(f):
    return type(f).__name__ in ("nb_func", "nb_method")


def guarded(f):
    return is_bound(f) and _testing.call_guarded(f)


def callables(modules):
    """(where, callable) of everything callable that the modules and the
    package's classes in them hold: the classes themselves, functions,
    methods, the accessors of properties, the functions of classmethods and
    staticmethods, in nested classes too."""
    found, seen = [], set()

    def visit(where, value):
        if id(value) in seen:
            return
        seen.add(id(value))
        if isinstance(value, property):
            for accessor in ("fget", "fset", "fdel"):
                if getattr(value, accessor) is not None:
                    visit(f"{where}.{accessor}", getattr(value, accessor))
        elif isinstance(value, (classmethod, staticmethod)):
            visit(where, value.__func__)
        elif isinstance(value, type):
            if str(getattr(value, "__module__", "")).split(".")[0] == "zarn_data_access":
                found.append((where, value))
                for name, member in vars(value).items():
                    visit(f"{where}.{name}", member)
        elif callable(value):
            found.append((where, value))

    for module_name, module in modules.items():
        for name, value in vars(module).items():
            visit(f"{module_name}.{name}", value)
    return found


def test_every_bound_callable_of_the_modules_and_classes_is_guarded():
    found = callables(package_modules())
    # A class's call makes the instance (its allocation may start a
    # collection, which runs finalisers) before __init__ runs: the class's
    # own call and allocation are guarded.
    bound = [(where, f) for where, f in found if is_bound(f) or isinstance(f, type)]
    unguarded = [where for where, f in bound if not _testing.call_guarded(f)]
    # The rest is Python code of the package's own modules, and the
    # interpreter's wrappers of the classes' allocation (__new__, which calls
    # the class's guarded allocation).
    others = [where for where, f in found if not is_bound(f) and not isinstance(f, (type, types.FunctionType))
              and not (isinstance(f, types.BuiltinFunctionType) and f.__name__ == "__new__")]
    assert (unguarded, others) == ([], [])
    # The walk reaches the classes made outside nanobind and classmethods.
    reached = {where for where, _ in bound}
    assert {"zarn_data_access._internal._common.ChromatogramPoint",
            "zarn_data_access._internal._common.ValueRange",
            "zarn_data_access.access.ZarnFile",
            "zarn_data_access._internal._common.ChromatogramPoint.__hash__",
            "zarn_data_access._internal._common.SpectrumBasedChromatogramPoint.x.fget",
            "zarn_data_access.converter.QualOptions.keep_profile_spectra.fset",
            "zarn_data_access.converter.ConvertOptions.qual_options.fget",
            "zarn_data_access.quan.AnalogAnalysis._AnalogAnalysis__create_instance"} <= reached


# Another library's objects beside the package's, each holding a property
# whose accessors fail when looked at: the guard's walk, which looks at the
# package's own modules and classes only, leaves them alone, so the import
# goes on. No other nanobind library is installed here: the other one's class
# is a stand-in whose metaclass bears nanobind's name, held in the package's
# namespace under a module name that says it is the package's.
OTHER_LIBRARY = {
    "a module whose name begins as the package's": """
        tools = types.ModuleType("zarn_data_access_tools")
        tools.held = Unseen()
        sys.modules["zarn_data_access_tools"] = tools""",
    "another nanobind's class in the package's namespace": """
        nb_type = type("nanobind.nb_type", (type,), {})
        zarn_data_access.Other = nb_type("Other", (), {"__module__": "zarn_data_access", "held": Unseen()})""",
}

OTHER_LIBRARY_CHILD = """
import sys, textwrap, types
import zarn_data_access
class Unseen(property):
    @property
    def fget(self):
        raise RuntimeError("looked at")
exec(textwrap.dedent(sys.argv[1]))
from zarn_data_access.common import ValueRange
print(ValueRange(1.0, 2.0).max)
"""


@pytest.mark.parametrize("setup", list(OTHER_LIBRARY))
def test_the_guard_leaves_another_librarys_modules_and_classes_alone(setup):
    run = T.run_child([sys.executable, "-c", OTHER_LIBRARY_CHILD, OTHER_LIBRARY[setup]], 60, capture_output=True,
                      text=True)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "2.0\n")


def test_the_functions_a_conversion_makes_are_guarded(monkeypatch, tmp_path):
    # The task handed to the pool, the hook that ends the programs at exit
    # and the hook the program's process runs before it starts. (Each is
    # noted, not kept: the task holds the converter, which holds the pool.)
    monkeypatch.setenv("PATH", str(STAND_IN_DIR) + os.pathsep + os.environ.get("PATH", ""))
    tasks, starts = [], []

    class Pool(ThreadPoolExecutor):
        def submit(self, fn, *args, **kwargs):
            tasks.append(guarded(fn))
            return super().submit(fn, *args, **kwargs)

    popen = subprocess.Popen
    # Builds with AddressSanitizer start the program with no start hook (no
    # parent-death signal: their allocator is not fork-safe).
    hooked = sys.platform == "linux" and "libasan" not in os.environ.get("LD_PRELOAD", "")

    def recording_popen(*args, **kwargs):
        starts.append(guarded(kwargs["preexec_fn"]) if hooked else True)
        return popen(*args, **kwargs)

    monkeypatch.setattr(converter, "ThreadPoolExecutor", Pool)
    monkeypatch.setattr(subprocess, "Popen", recording_popen)
    conversions = Conversions(monkeypatch, tmp_path)
    try:
        future, _ = conversions.start(conversions.converter(), ("out", "### Start ConversionResult\r\n"),
                                      ("out", "ok\r\n"), ("out", "### End ConversionResult\r\n"))
        T.result(future, TIMEOUT, "the conversion")
    finally:
        conversions.close()
    exit_hooks = [registered(h) for h in getattr(threading, "_threading_atexits", [])]
    assert (tasks, starts, [guarded(f) for f in exit_hooks if is_bound(f)]) == ([True], [True], [True])


def registered(hook):
    """The function threading runs at exit through `hook`, its wrapper: a
    partial (CPython 3.11, 3.12) or a lambda (3.13)."""
    if hasattr(hook, "func"):
        return hook.func
    cells = dict(zip(hook.__code__.co_freevars, hook.__closure__ or ()))
    return cells["func"].cell_contents if "func" in cells else hook


def test_the_bindings_make_functions_only_as_guarded_functions():
    # A function made with nb::cpp_function outside a module's namespace
    # (after import) is reached by no walk: every one is made by
    # guarded_function (threading.hpp), which guards it as it is made.
    made = [f"{path.relative_to(SOURCES)}:{n}"
            for path in sorted(SOURCES.rglob("*.[ch]pp")) if path.name != "threading.hpp"
            for n, line in enumerate(path.read_text().splitlines(), 1) if re.search(r"\bcpp_function\s*\(", line)]
    assert made == []
