#!/usr/bin/env python3
"""Lists a GoogleTest program's cases and writes the CTest tests that run them.

    gtest_suites.py <program> <output.cmake> <working dir> <cost> [property value]...

One CTest test runs up to MAX_CASES cases of the program in one process: a
suite of more cases is split into even parts (named Suite#1, Suite#2 ...),
smaller suites listed next to each other share a process (named Suite+Other),
so the start-up and leak check of a sanitized program are paid once per
process rather than once per case. <cost> is the program's seconds per case, 0 for
"unknown": a program with a cost runs each case in a process of its own (named
Suite.Case). Each test's COST is its number of cases times <cost> (or times
UNKNOWN_CASE_COST), so CTest starts the long parts first on a fresh build tree.
The remaining arguments are extra test properties, as name/value pairs.
"""

import subprocess
import sys

MAX_CASES = 16
# Seconds a case of a program without a cost is taken to run: well below the
# cost of any program that gives one, so those start first.
UNKNOWN_CASE_COST = 0.3


def cmake_quote(text):
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    return '"' + out + '"'


def list_suites(program, cwd):
    listing = subprocess.run([program, "--gtest_list_tests"], cwd=cwd, capture_output=True, text=True,
                             timeout=60, check=True).stdout
    suites = []
    for line in listing.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        name = line.split("#", 1)[0].strip()
        if not line.startswith(" "):
            suites.append((name.rstrip("."), []))
        elif suites:
            suites[-1][1].append(name)
    return [(suite, cases) for suite, cases in suites if cases]


def parts(cases, most):
    count = -(-len(cases) // most)
    size = -(-len(cases) // count)
    return [cases[i:i + size] for i in range(0, len(cases), size)]


def runs(suites, most):
    """(name, filter, number of cases) of each process: a suite of more than
    `most` cases in even parts, smaller suites next to each other together."""
    group = []

    def flush():
        if group:
            yield ("+".join(n for n, _, _ in group), ":".join(f for _, f, _ in group), sum(c for _, _, c in group))
            group.clear()

    for suite, cases in suites:
        if len(cases) > most:
            yield from flush()
            split = parts(cases, most)
            for index, part in enumerate(split, start=1):
                name = f"{suite}.{part[0]}" if len(part) == 1 else f"{suite}#{index}"
                yield name, ":".join(f"{suite}.{case}" for case in part), len(part)
            continue
        if sum(c for _, _, c in group) + len(cases) > most:
            yield from flush()
        group.append((suite, f"{suite}.*", len(cases)))
    yield from flush()


def main():
    program, output, cwd, cost = sys.argv[1:5]
    props = sys.argv[5:]
    per_case = float(cost)
    lines = []
    # The cases of a program of long cases (a cost given) run one per process,
    # side by side; the process's own costs are small beside them.
    most = 1 if per_case > 0 else MAX_CASES
    for name, pattern, count in runs(list_suites(program, cwd), most):
        lines.append(f"add_test({cmake_quote(name)} {cmake_quote(program)} "
                     f"{cmake_quote('--gtest_filter=' + pattern)})")
        test_props = ["WORKING_DIRECTORY", cwd, "COST", str(count * (per_case or UNKNOWN_CASE_COST))] + props
        lines.append(f"set_tests_properties({cmake_quote(name)} PROPERTIES " +
                     " ".join(cmake_quote(p) for p in test_props) + ")")
    with open(output, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
