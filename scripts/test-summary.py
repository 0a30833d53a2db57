#!/usr/bin/env python3
"""Summarises one CTest run for scripts/test.sh: how many tests passed, failed and did not run,
and why each that did not run was skipped or disabled; fails when a test that this machine
should have run did not run.

    test-summary.py --junit FILE --tests FILE [--pg-server] [--netns] [--counts FILE]

--junit   the run's `ctest --output-junit` file
--tests   `ctest --show-only=json-v1` of the same tree (labels and programs of the tests)
--pg-server  a PostgreSQL test server was there: the tests labelled pg must run
--netns      root, `ip` and the server binaries are there: the network-namespace test must run
--counts  also write "passed failed notrun" to this file

Prints the closing line "test: N passed, N failed, N skipped" last. Exit status 3 when an
expected test did not run; 0 otherwise (the run's failures are CTest's to report).
"""
import argparse
import collections
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

# The test program that builds hosts in network namespaces of its own.
NETNS_PROGRAM = "pg_hosts_test"
SKIP_LINE = re.compile(r":\d+: Skipped$")


def skip_reason(output):
    """GoogleTest writes "<file>:<line>: Skipped" and then the reason given to GTEST_SKIP."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if SKIP_LINE.search(line.strip()):
            for reason in lines[i + 1:]:
                reason = reason.strip()
                if reason.startswith("[  SKIPPED ]"):
                    break
                if reason:
                    return reason
            return "skipped without a reason"
    return "no reason in its output"


def load_tests(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    tests = {}
    for t in data.get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        command = t.get("command") or [""]
        tests[t["name"]] = {
            "labels": props.get("LABELS", []),
            "program": os.path.basename(command[0]),
        }
    return tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--junit", required=True)
    ap.add_argument("--tests", required=True)
    ap.add_argument("--pg-server", action="store_true")
    ap.add_argument("--netns", action="store_true")
    ap.add_argument("--counts")
    args = ap.parse_args()

    tests = load_tests(args.tests)
    root = ET.parse(args.junit).getroot()
    passed = failed = 0
    why = collections.Counter()       # (kind, reason) -> number of tests
    examples = {}                      # (kind, reason) -> first test name
    unexpected = []
    for case in root.iter("testcase"):
        name = case.get("name", "")
        status = case.get("status", "")
        if status == "run":
            passed += 1
            continue
        if status == "fail":
            failed += 1
            continue
        info = tests.get(name, {"labels": [], "program": ""})
        if status == "disabled":
            kind = "disabled"
            reason = ("no PostgreSQL test server was described to CTest"
                      if "pg" in info["labels"] else "disabled in its CTest properties")
        else:
            kind = "skipped"
            out = case.find("system-out")
            reason = skip_reason(out.text if out is not None and out.text else "")
        key = (kind, reason)
        why[key] += 1
        examples.setdefault(key, name)
        netns_test = info["program"] == NETNS_PROGRAM
        if netns_test and args.netns:
            unexpected.append((name, "the network-namespace test must run as root with ip", reason))
        elif args.pg_server and "pg" in info["labels"] and not netns_test:
            unexpected.append((name, "a PostgreSQL test server was there", reason))

    notrun = sum(why.values())
    if args.counts:
        with open(args.counts, "w", encoding="utf-8") as f:
            f.write(f"{passed} {failed} {notrun}\n")

    if unexpected:
        print(f"test: {len(unexpected)} test(s) did not run although they should have:")
        for name, expectation, reason in unexpected:
            print(f"test:   {name} ({reason}; {expectation})")
    if notrun:
        print(f"test: {notrun} test(s) did not run:")
        for (kind, reason), n in sorted(why.items(), key=lambda kv: (-kv[1], kv[0])):
            more = f" and {n - 1} more" if n > 1 else ""
            print(f"test:   {n} {kind}: {reason} (e.g. {examples[(kind, reason)]}{more})")
    else:
        print("test: every test ran")
    print(f"test: {passed} passed, {failed} failed, {notrun} skipped")
    return 3 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
