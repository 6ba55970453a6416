"""For the tests of the package's import, run in child interpreters: a
small file and the code a child reads it with."""

import zarnwriter as w


def sample_file(tmp_path):
    """A small file and what `read_sample` (in the children) gives for it."""
    path = tmp_path / "small.zarn"
    spectra = [(w.spectrum_description(retention_time=0.5, ms_level=1, polarity=1),
                w.spectrum_block(w.spectrum_plain([138.0, 195.0], [20.0, 40.0])))]
    path.write_bytes(w.measurement_file((3, 6, 0), [
        (w.measurement_description("m", sample_name="S"),
         [(w.function_description(True, w.qual_description(detector_type=1)), spectra)])]))
    return path, "S [(138.0, 20.0), (195.0, 40.0)]"


READ_SAMPLE = """
def read_sample(path):
    from zarn_data_access.access import ZarnFile
    with ZarnFile(path) as f:
        m = f.get_measurement(0)
        points = m.get_qual_analysis(0).get_spectrum(0).get_spectrum_points()
        return f"{m.sample_name} {[(p.x, p.intensity) for p in points]}"
"""
