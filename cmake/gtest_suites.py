#!/usr/bin/env python3
"""Lists a GoogleTest program's cases and writes the CTest tests that run them.

    gtest_suites.py <program> <manifest> <build dir>

The manifest has one line per package whose cases the program holds, fields
separated by tabs: name, output .cmake file, working folder, cost, the
package's test sources ("|" between them; "*" for every case of the
program) and extra test properties as name/value pairs ("|" between them). A
case belongs to the package whose sources hold it (the file GoogleTest gives,
relative to <build dir>), and each package's tests are written to its own file.

One CTest test runs up to MAX_CASES cases of one package in one process: a
suite of more cases is split into even parts (named Suite#1, Suite#2 ...),
smaller suites listed next to each other share a process (named Suite+Other),
so the start-up and leak check of a sanitized program are paid once per
process rather than once per case. <cost> is the package's seconds per case, 0
for "unknown": a package with a cost runs each case in a process of its own
(named Suite.Case). Each test's COST is its number of cases times <cost> (or
times UNKNOWN_CASE_COST), so CTest starts the long parts first on a fresh build
tree.
"""

import json
import os
import subprocess
import sys
import tempfile

MAX_CASES = 16
# Seconds a case of a program without a cost is taken to run: well below the
# cost of any program that gives one, so those start first.
UNKNOWN_CASE_COST = 0.3


def cmake_quote(text):
    out = text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    return '"' + out + '"'


def list_cases(program, cwd):
    """[(suite, case, source file)] in the program's order."""
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "cases.json")
        subprocess.run([program, "--gtest_list_tests", "--gtest_output=json:" + listing], cwd=cwd,
                       stdout=subprocess.DEVNULL, timeout=60, check=True)
        with open(listing, encoding="utf-8") as f:
            suites = json.load(f)["testsuites"]
    return [(suite["name"], case["name"], os.path.realpath(os.path.join(cwd, case["file"])))
            for suite in suites for case in suite["testsuite"]]


def by_package(cases, packages):
    """{package name: [(suite, [cases])]}, each case under the package whose
    sources hold it; a file that is not one of them (a header) goes to the
    package whose sources share the longest folder with it."""
    owner = {}
    for package in packages:
        for source in package["sources"]:
            owner[source] = package["name"]
    folders = sorted(((os.path.dirname(s), n) for s, n in owner.items()), key=lambda f: -len(f[0]))
    every = [p["name"] for p in packages if p["sources"] == ["*"]]
    grouped = {p["name"]: [] for p in packages}
    for suite, case, source in cases:
        if every:
            name = every[0]
        elif source in owner:
            name = owner[source]
        else:
            name = next((n for folder, n in folders if source.startswith(folder + os.sep)), None)
            if name is None:
                sys.exit(f"gtest_suites.py: no package holds {source} ({suite}.{case})")
        suites = grouped[name]
        if not suites or suites[-1][0] != suite:
            suites.append((suite, []))
        suites[-1][1].append(case)
    return grouped


def parts(cases, most):
    count = -(-len(cases) // most)
    size = -(-len(cases) // count)
    return [cases[i:i + size] for i in range(0, len(cases), size)]


def runs(suites, most, shared=()):
    """(name, filter, number of cases) of each process: a suite of more than
    `most` cases in even parts, smaller suites next to each other together. A
    suite in `shared` has cases of other packages too: its cases are named."""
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
        pattern = ":".join(f"{suite}.{case}" for case in cases) if suite in shared else f"{suite}.*"
        group.append((suite, pattern, len(cases)))
    yield from flush()


def read_manifest(path):
    packages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            name, output, cwd, cost, sources, props = line.rstrip("\n").split("\t")
            packages.append({
                "name": name, "output": output, "cwd": cwd, "cost": float(cost),
                "sources": ["*"] if sources == "*" else [os.path.realpath(s) for s in sources.split("|")],
                "props": props.split("|") if props else [],
            })
    return packages


def write_tests(package, suites, shared):
    per_case = package["cost"]
    lines = []
    # The cases of a package of long cases (a cost given) run one per process,
    # side by side; the process's own costs are small beside them.
    most = 1 if per_case > 0 else MAX_CASES
    for name, pattern, count in runs(suites, most, shared):
        lines.append(f"add_test({cmake_quote(name)} {cmake_quote(package['program'])} "
                     f"{cmake_quote('--gtest_filter=' + pattern)})")
        test_props = ["WORKING_DIRECTORY", package["cwd"], "COST",
                      str(count * (per_case or UNKNOWN_CASE_COST))] + package["props"]
        lines.append(f"set_tests_properties({cmake_quote(name)} PROPERTIES " +
                     " ".join(cmake_quote(p) for p in test_props) + ")")
    with open(package["output"], "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


def main():
    program, manifest, build_dir = sys.argv[1:4]
    packages = read_manifest(manifest)
    grouped = by_package(list_cases(program, build_dir), packages)
    seen = {}
    for package in packages:
        for suite, _ in grouped[package["name"]]:
            seen[suite] = seen.get(suite, 0) + 1
    shared = {suite for suite, count in seen.items() if count > 1}
    for package in packages:
        package["program"] = program
        write_tests(package, grouped[package["name"]], shared)


if __name__ == "__main__":
    main()
