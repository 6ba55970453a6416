"""Cost of trivial bound calls, which every call pays on top of its work.

Every bound function first marks its thread as one that entered the package
(the exit's guard, src/bind/threading/entry.cpp); these rows time calls that
do next to nothing else: property reads of a point and of a range, a
method, a comparison, a hash, a point made. The first row is the loop
alone, for scale.

Printed per row: nanoseconds per call, the best of --repeat runs of
--number calls each. Run from the repository root after installing the
package, once per build to compare, back to back:

  python bench/bench_calls.py [--number N] [--repeat N]
"""

import argparse
import timeit

from zarn_data_access.common import ChromatogramPoint, SpectrumPoint, ValueRange

SETUP = dict(p=SpectrumPoint(1.5, 2.0), q=SpectrumPoint(1.5, 2.0), r=ValueRange(1.0, 2.0),
             SpectrumPoint=SpectrumPoint, ChromatogramPoint=ChromatogramPoint)

ROWS = [
    ("loop alone", "pass"),
    ("point property (p.x)", "p.x"),
    ("range property (r.min)", "r.min"),
    ("range method (r.contains_value(1.5))", "r.contains_value(1.5)"),
    ("point comparison (p == q)", "p == q"),
    ("point hash (hash(p))", "hash(p)"),
    ("point made (SpectrumPoint(1.5, 2.0))", "SpectrumPoint(1.5, 2.0)"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    for name, statement in ROWS:
        timer = timeit.Timer(statement, globals=SETUP)
        best = min(timer.repeat(args.repeat, args.number)) / args.number
        print(f"{name:40s} {best * 1e9:7.1f} ns")


if __name__ == "__main__":
    main()
