"""The README's code: its usage example runs as written on the sample file
that its own snippet writes, and its developers' section has the two
commands: the first sets up and runs the example program, the second sets up
and runs the tests, and is what CI runs."""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def commands(script):
    """The commands of a shell text: continuation lines joined, comments and
    blank lines dropped."""
    joined = re.sub(r"\\\n\s*", "", script)
    return [line.strip() for line in joined.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def section(title):
    """The text of the README's section of that heading."""
    found = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", read("README.md"), re.M | re.S)
    assert found, f"the README has no section {title!r}"
    return found[1]


def code_blocks(text, language):
    return re.findall(r"```" + language + r"\n(.*?)```", text, re.S)


def developer_commands():
    return [commands(block) for block in code_blocks(section("For developers"), r"\w*")]


def test_the_developers_section_has_the_two_commands():
    assert developer_commands() == [["./dev example", "./dev test"]]


def test_ci_runs_the_second_command():
    ci = [c for c in commands(read(".ci/run")) if not c.startswith(("set ", "cd "))]
    assert ci == developer_commands()[0][1:]


def test_the_dev_script_runs_from_a_checkout():
    # A fresh clone runs it as ./dev: it must keep its executable bit.
    assert os.access(os.path.join(ROOT, "dev"), os.X_OK)


def test_the_usage_example_runs_as_written(tmp_path):
    # The snippet that writes the sample runs in the root of a clone: a
    # folder with the clone's tests/ and examples/ in it stands for one.
    example, write_sample = code_blocks(section("Usage"), "python")
    for name in ("tests", "examples"):
        os.symlink(os.path.join(ROOT, name), tmp_path / name)

    def run(code):
        return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True,
                              cwd=tmp_path).stdout.splitlines()

    assert run(write_sample) == []
    assert run(example) == [
        "3.6.0 2",
        "[Sample Name] Plasma 1, [Sample ID] P-1, [#Qual] 1, [#Quan] 1, [#DAD] 0, [#Analog] 0",
        "0.5 [SpectrumPoint(x=138.0, intensity=20.0), SpectrumPoint(x=195.0, intensity=41.0),"
        " SpectrumPoint(x=196.0, intensity=5.0)]",
        "[(0.5, 61.0), (1.0, 62.0), (1.5, 63.0)]",
        "[(0.5, 41.0), (1.0, 42.0), (1.5, 43.0)]",
        "Caffeine [ChromatogramPoint(retention_time=0.5, intensity=12.0),"
        " ChromatogramPoint(retention_time=1.0, intensity=480.0), ChromatogramPoint(retention_time=1.5,"
        " intensity=30.0)]"]


def test_the_example_program_runs():
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "read_sample.py")],
                         check=True, capture_output=True, text=True, cwd=ROOT).stdout
    lines = out.splitlines()
    assert lines[:3] == [
        "Zarn format 3.6.0, 2 measurements",
        "  [Sample Name] Plasma 1, [Sample ID] P-1, [#Qual] 1, [#Quan] 1, [#DAD] 0, [#Analog] 0",
        "  [Sample Name] Blank, [#Qual] 0, [#Quan] 0, [#DAD] 0, [#Analog] 1"]
    assert lines[3:] == [
        "[0] 3 spectra, 1 spectrum conditions",
        "spectrum [1] 3 points: [(138.0, 20.0), (195.0, 42.0), (196.0, 10.0)]",
        "TIC: [(0.5, 61.0), (1.0, 62.0), (1.5, 63.0)]",
        "XIC 194.5-195.5: [(0.5, 41.0), (1.0, 42.0), (1.5, 43.0)]",
        "[0] SRM, Caffeine, 195.1 > 138.0 [(0.5, 12.0), (1.0, 480.0), (1.5, 30.0)]",
        "[0] Pump pressure [(0.5, 101.5), (1.0, 102.0)]"]
