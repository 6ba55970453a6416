"""First calls from many threads at once, in fresh interpreters: whatever the
package makes once per process (the classes it imports, enumeration members,
the local zone's type of a UTC date-time) is made while other threads reach
for it. Each interpreter starts its threads at a barrier before each kind
of call, at the default switch interval and at a tiny one; a run that has
not ended by its timeout has hung."""

import datetime
import os
import subprocess
import sys
import textwrap
import time

import pytest

import zarnwriter as w
from kit import timing as T
from zarn_data_access.common import PolarityTypes

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The first call of every kind (KINDS), each given a dictionary `s` that
# carries what one kind made to the next; a kind fails when what it makes
# is wrong.
KINDS = textwrap.dedent("""
    import builtins, importlib, io, sys, threading
    path, switch, threads = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    sys.setswitchinterval(switch)
    sys.path.insert(0, sys.argv[4])
    UTC_TICKS = 637134336000000000 | 1 << 62

    # A path ending in .bytesio opens as the caller's own file object.
    real_open = builtins.open
    def caller_open(file, *args, **kwargs):
        if str(file).endswith(".bytesio"):
            with real_open(file, "rb") as f:
                return io.BytesIO(f.read())
        return real_open(file, *args, **kwargs)
    builtins.open = caller_open

    def imports(s):
        import zarn_data_access.access, zarn_data_access.converter, zarn_data_access.qual, zarn_data_access.quan
        import zarn_data_access.zstd

    def open_files(s):
        from zarn_data_access.access import ZarnFile
        s["files"] = [ZarnFile(path), ZarnFile(path + ".bytesio")]

    def measurements(s):
        s["m"] = [f.get_measurement(0) for f in s["files"]]

    def measurement_fields(s):
        for m in s["m"]:
            assert m.measurement_date_time.tzinfo is not None
            assert m.instrument_manufacturer.name == "MANUFACTURER_7"
            str(m)

    def reader_dates(s):
        from zarn_data_access._internal._reader import DateTimeParser
        parser = DateTimeParser._DateTimeParser__create_instance()
        assert parser._DateTimeParser__get_datetime(UTC_TICKS).tzinfo is not None

    def records(s):
        from kit.records import create, read_into
        from zarn_data_access._internal import _description as D, _reader as R
        reader = R.KxmFileReader._KxmFileReader__create_instance(path + ".record")
        reader._KxmFileReader__set_version(3, 6, 0)
        record = create(D.MeasurementDescription)
        read_into(record, reader)
        assert record._MeasurementDescription__measurement_date_time.tzinfo is not None

    def xic_info(s):
        from zarn_data_access._internal._reader import XicInfo
        from zarn_data_access.common import ValueRange
        XicInfo._XicInfo__create_instance(ValueRange(1.0, 2.0))

    def stored_conditions(s):
        s["stored"] = s["m"][0].get_qual_analysis(0).unique_acquisition_conditions

    def own_conditions(s):
        s["ms"] = s["m"][0].get_qual_analysis(1)
        s["own"] = s["ms"].unique_acquisition_conditions

    def condition_values(s):
        for found in (s["stored"], s["own"]):
            assert [str(c) for c in found] and len(set(found)) == len(found) and found[0] == found[0]
            [c.additional_conditions for c in found]

    def spectra(s):
        from zarn_data_access.common import ValueRange
        from zarn_data_access.qual import ChromatogramFilterOption
        ms, condition = s["ms"], s["own"][0]
        ms.get_spectrum(0).get_spectrum_points()
        ms.get_xic(ChromatogramFilterOption(condition, ValueRange(100.0, 300.0)))
        ms.get_tic(condition)

    def dad(s):
        from zarn_data_access.common import ValueRange
        d = s["m"][1].get_dad_analysis(0)
        d.get_spectrum(0).get_spectrum_points()
        d.get_chromatogram(ValueRange(205.0, 215.0))
        d.get_max_plot(ValueRange(200.0, 220.0), 1.0)

    def quantitative(s):
        for m in s["m"]:
            assert len(m.get_quan_analysis(0).chromatogram_points) == 2
            str(m.get_analog_analysis(0))

    def failing(index, module, name):
        def spectrum_error(s):
            error = getattr(importlib.import_module(module), name)
            try:
                s["m"][index % 2].get_qual_analysis(2).get_spectrum(index).get_spectrum_points()
            except error:
                return
            raise AssertionError(error)
        return spectrum_error

    def version_error(s):
        from zarn_data_access.access import ZarnFile
        from zarn_data_access.exception import ZarnVersionException
        try:
            ZarnFile(path + ".newer")
        except ZarnVersionException:
            return
        raise AssertionError(ZarnVersionException)

    def converter_options(s):
        from zarn_data_access import converter
        from zarn_data_access.common import AnalysisTypes
        options = converter.ConvertOptions()
        options.desired_analysis_type = AnalysisTypes.QUAL
        options.qual_options.keep_profile_spectra = True
        assert options.manufacturer_options.waters_options.keep_last_ms_function_in_mse is not None
        str(options.quan_options.desired_quan_analysis_type)

    KINDS = [imports, open_files, measurements, measurement_fields, reader_dates, records, xic_info,
             stored_conditions, own_conditions, condition_values, spectra, dad, quantitative,
             failing(0, "zarn_data_access.zstd", "ZstdError"), failing(1, "struct", "error"),
             failing(2, "zarn_data_access.exception", "ZarnException"), version_error,
             converter_options]
""")

# The child: THREADS threads each make the first call of every kind, one
# kind at a time, all leaving a barrier together before each kind. A
# failure other than the one a kind expects is printed; "ok" when none.
CHILD = KINDS + textwrap.dedent("""
    barrier = threading.Barrier(threads)
    failures = []

    def run():
        s = {}
        for kind in KINDS:
            barrier.wait()
            try:
                kind(s)
            except BaseException as e:
                failures.append(f"{kind.__name__}: {e!r}")

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print("\\n".join(sorted(set(failures))) or "ok", flush=True)
""")


def spectra_of_own_conditions():
    spectra = []
    for k in range(6):
        fields = dict(retention_time=0.1 * k, ms_level=1 + k % 2, mass_range=(100.0, 300.0),
                      is_profile_spectrum_measured=bool(k % 3), cone_voltage=30.0,
                      supplemental_properties={"ConeVoltage": "30"})
        if k % 2:
            fields.update(polarity=PolarityTypes.NEGATIVE, collision_energy=10.0 * k, precursor_value=150.0 + k)
        spectra.append((w.spectrum_description(**fields),
                        w.spectrum_block(w.spectrum_zstd([100.0 + k, 200.0], [5.0, 7.0 + k]))))
    return spectra


def spectra_of_stored_conditions():
    vendor = w.vendor_condition(type=4, original_id=1, cone_voltage=30.0)
    scan = w.triple_q_scan_condition(type=0, target_mz=150.0, q1_range=(100.0, 200.0))
    qual = w.qual_description(
        detector_type=1,
        unique_acquisition_core_condition_list=[
            w.core_condition(ms_level=1, polarity=PolarityTypes.POSITIVE, mass_range=(100.0, 300.0),
                             original_measured_spectrum_type=2, vendor_specific_additional_condition=vendor),
            w.core_condition(ms_level=2, polarity=PolarityTypes.BOTH, collision_energy=20.0,
                             triple_q_scan_condition=scan)],
        unique_acquisition_condition_list=[
            w.acquisition_condition(internal_acquisition_core_condition_index=k, precursor_value=150.0)
            for k in (0, 1)])
    spectra = [(w.spectrum_description(retention_time=0.1 * k, acquisition_condition_index=k % 2),
                w.spectrum_block(w.spectrum_plain([150.0, 250.0], [3.0, 4.0 + k]))) for k in range(4)]
    return w.function_description(True, qual), spectra


def failing_spectra():
    """A ZstdError, a struct.error and a ZarnException, in this order."""
    blocks = [w.spectrum_block(w.compressed(w.SPECTRUM_ZSTD_COMPRESSION, b"", frame=b"not a frame")),
              w.spectrum_block(w.spectrum_zstd([1.0], [2.0], num_points=9)),
              w.spectrum_block(w.spectrum_plain([], [], num_points=-1))]
    return [(w.spectrum_description(retention_time=float(k)), block) for k, block in enumerate(blocks)]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    moment = datetime.datetime(2020, 1, 2, 3, 4, 5)
    description = w.measurement_description("m", measurement_date_time=w.ticks(moment, utc=True),
                                            instrument_manufacturer=7, sample_name="S")
    ms = (w.function_description(True, w.qual_description(detector_type=1)), spectra_of_own_conditions())
    dad = (w.function_description(True, w.qual_description(detector_type=2, wavelength_arr=[200.0, 210.0, 220.0])),
           [(w.spectrum_description(retention_time=0.1 * k), w.spectrum_block(w.dad_plain([1.0, 6.0 + k, 1.0])))
            for k in range(3)])
    bad = (w.function_description(True, w.qual_description(detector_type=1)), failing_spectra())
    srm = (w.function_description(False, w.quan_description(compound_name="C", quan_analysis_type=4, detector_type=1)),
           w.chromatogram_block(w.chromatogram_plain([0.5, 1.0], [12.0, 480.0])))
    analog = (w.function_description(False, w.quan_description(compound_name="P", detector_type=3)),
              w.chromatogram_block(w.chromatogram_zstd([0.5, 1.0], [101.5, 102.0])))
    data = w.measurement_file((3, 6, 0), [
        (description, [spectra_of_stored_conditions(), ms, bad, dad, srm, analog])])
    path = tmp_path_factory.mktemp("first") / "sample.zarn"
    path.write_bytes(data)
    (path.parent / "sample.zarn.bytesio").write_bytes(data)
    (path.parent / "sample.zarn.record").write_bytes(description)
    (path.parent / "sample.zarn.newer").write_bytes(w.zarn_file((3, 7, 0)))
    return str(path)


def run_children(sample, switch, threads, count, parallel=4, timeout=60.0, script=CHILD, stdin=""):
    """Runs `count` children, `parallel` at a time, each given `stdin`, each
    batch under a guard of `timeout` seconds (scaled); the outputs of those
    that ended and what those that were killed took ("hung/slow: ...")."""
    outputs, hung, pending, timeout = [], [], list(range(count)), T.scaled(timeout)
    while pending:
        batch = [subprocess.Popen([sys.executable, "-c", script, sample, str(switch), str(threads), TESTS],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in pending[:parallel]]
        del pending[:parallel]
        began = time.monotonic()
        for child in batch:
            try:
                out, err = child.communicate(stdin, timeout=max(0.1, began + timeout - time.monotonic()))
                outputs.append((child.returncode, err, out.strip()))
            except subprocess.TimeoutExpired:
                child.kill()
                child.communicate()
                hung.append(f"hung/slow: a child took {time.monotonic() - began:.1f} s, bound {timeout:.1f} s")
    return outputs, hung


# The child: after the package's import, the main thread makes the first
# call of every kind, with builtins.__import__ recording each call that is
# not an import statement (an import made by native code, which looks the
# function up there); it prints those and the modules the calls added.
NO_IMPORTS = KINDS + textwrap.dedent("""
    import dis
    import kit.records
    s = {}
    imports(s)
    IMPORT_NAME = dis.opmap["IMPORT_NAME"]
    real_import, native = builtins.__import__, []
    def recording(name, *args, **kwargs):
        caller = sys._getframe(1)
        if caller.f_code.co_code[caller.f_lasti] != IMPORT_NAME:
            native.append(name)
        return real_import(name, *args, **kwargs)
    builtins.__import__ = recording
    before = set(sys.modules)
    for kind in KINDS[1:]:
        kind(s)
    builtins.__import__ = real_import
    print(sorted(set(native)), sorted(set(sys.modules) - before), flush=True)
""")


def test_no_call_imports_anything_once_the_package_is_imported(sample):
    # An import in a call would run in whichever thread first reads such a
    # value, beside the caller's own imports, and fail once the interpreter
    # finalizes.
    outputs, hung = run_children(sample, 0.005, 1, 1, script=NO_IMPORTS)
    assert (hung, outputs) == ([], [(0, "", "[] []")])


# The child: THREADS threads leave a barrier together, half to read a UTC
# date (the package's first), half to import the converter; each failure is
# printed, "ok" when none.
DATES_BESIDE_CONVERTER = textwrap.dedent("""
    import importlib, sys, threading
    path, switch, threads = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    sys.setswitchinterval(switch)
    barrier, failures = threading.Barrier(threads), []
    def read_date():
        from zarn_data_access.access import ZarnFile
        with ZarnFile(path) as f:
            assert f.get_measurement(0).measurement_date_time.tzinfo is not None
    def import_converter():
        importlib.import_module("zarn_data_access.converter")
    def run(work):
        barrier.wait()
        try:
            work()
        except BaseException as e:
            failures.append(f"{work.__name__}: {e!r}")
    workers = [threading.Thread(target=run, args=([read_date, import_converter][i % 2],)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print("\\n".join(sorted(set(failures))) or "ok", flush=True)
""")


@pytest.mark.parametrize("switch", [0.005, 1e-5, 1e-6])
def test_threads_reading_dates_beside_threads_importing_the_converter(sample, switch):
    # The date's zone and the converter's pool come from modules that import
    # typing, and CPython 3.14's logging reads that module as a half-made
    # one when another thread is importing it: the package imports them all
    # at its import, on one thread, typing's importer first.
    outputs, hung = run_children(sample, switch, 8, 20, parallel=8, script=DATES_BESIDE_CONVERTER)
    assert (hung, outputs) == ([], [(0, "", "ok")] * 20)


# Two threads suffice to hang on a static whose making gives the GIL up; a
# tiny switch interval makes any Python code give it up, and many threads
# make it likely that one waits meanwhile.
@pytest.mark.parametrize("switch, threads, runs", [(0.005, 32, 8), (1e-6, 8, 16), (1e-6, 32, 8)],
                         ids=["default-switch", "tiny-switch", "tiny-switch-32"])
def test_first_calls_of_every_kind_from_many_threads_at_once(sample, switch, threads, runs):
    outputs, hung = run_children(sample, switch, threads, runs)
    assert hung == []
    assert outputs == [(0, "", "ok")] * runs


# What a caller reads of the sample after the imports: a measurement's
# fields, an XIC, a spectrum's points and a quantitative trace (`read`,
# their repr).
READ = textwrap.dedent("""
    def read(path):
        from zarn_data_access.access import ZarnFile
        from zarn_data_access.common import ValueRange
        from zarn_data_access.qual import ChromatogramFilterOption
        with ZarnFile(path) as f:
            m = f.get_measurement(0)
            ms = m.get_qual_analysis(1)
            option = ChromatogramFilterOption(ms.unique_acquisition_conditions[0], ValueRange(100.0, 300.0))
            return repr((m.sample_name, m.instrument_manufacturer, ms.get_xic(option),
                         ms.get_spectrum(1).get_spectrum_points(), m.get_quan_analysis(0).chromatogram_points))
""")

# The child: THREADS threads import the package's modules from a barrier, a
# different one each (the first picked by the process id, so that the runs
# start from every module), then the main thread reads the sample and the
# process forks, and the forked child reads it too. The package's set-up asks
# threading for the main thread, which here gives the GIL up every time, as
# a switch of threads would. It prints how often the package registered its
# exit hook (the one function nanobind made that atexit is given), whether
# the reads after the imports give what the test's own read gives, and
# whether the fork came back (a fork handler registered twice hangs it).
IMPORTS = READ + textwrap.dedent("""
    import atexit, importlib, os, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # forking right after threads ended
    sys.setswitchinterval(float(sys.argv[2]))
    threads = int(sys.argv[3])
    MODULES = ["access", "converter", "qual", "quan", "zstd", "common", "_internal._enum", "_internal._common",
               "_internal._reader", "_internal._description", "_internal._index", "_internal._testing"]
    first = os.getpid() % len(MODULES)
    hooks, register = [], atexit.register
    def counting(f, *args, **kwargs):
        if type(f).__name__ == "nb_func":
            hooks.append(f)
        return register(f, *args, **kwargs)
    atexit.register = counting
    main_thread = threading.main_thread
    def yielding_main_thread():
        time.sleep(0)
        return main_thread()
    threading.main_thread = yielding_main_thread
    barrier = threading.Barrier(threads)
    def run(i):
        barrier.wait()
        importlib.import_module("zarn_data_access." + MODULES[(first + i) % len(MODULES)])
    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    # A thread that join() saw end still drops the GIL after, and a fork
    # meanwhile leaves that step racing with the child's GIL made anew
    # (ThreadSanitizer reports it): the fork waits until they are gone.
    while any(os.path.exists(f"/proc/self/task/{t.native_id}") for t in workers):
        time.sleep(0.001)
    print(len(hooks), "hook", flush=True)
    expected = sys.stdin.read()
    print("read", "right" if read(sys.argv[1]) == expected else "wrong", flush=True)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if read(sys.argv[1]) == expected else 1)
    print("forked", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
@pytest.mark.parametrize("switch, threads", [(0.005, 2), (1e-6, 8), (1e-6, 32)])
def test_threads_importing_modules_at_once_set_the_process_up_once(sample, switch, threads):
    # Whatever modules threads import first, at once, the package is set up
    # once: the exit hook and the fork handlers are registered once, the
    # reads right after give what they give here, in the process and in its
    # forked child (which ends with status 0 then), and the fork comes back.
    space = {}
    exec(READ, space)
    outputs, hung = run_children(sample, switch, threads, 12, timeout=30.0, script=IMPORTS,
                                 stdin=space["read"](sample))
    assert (hung, outputs) == ([], [(0, "", "1 hook\nread right\nforked 0")] * 12)
