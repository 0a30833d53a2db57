#!/usr/bin/env python3
"""scripts/test-summary.py over small CTest results: the reasons it reports, and when it fails
a run because a test that should have run did not."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "test-summary.py")

SKIPPED_OUTPUT = """[ RUN      ] {name}
/src/tests/x_test.cpp:57: Skipped
{reason}

[  SKIPPED ] {name} (0 ms)
"""

# name, program, labels, status, skip reason
CASES = [
    ("Mem.Works", "mem_test", [], "run", None),
    ("Mem.Breaks", "mem_test", [], "fail", None),
    ("PgStore.RoundTrip", "pg_store_test", ["pg"], "notrun", "no PostgreSQL test server"),
    ("pg.Conformance.Put", "qmgr_conformance_test", ["conformance", "pg"], "disabled", None),
    ("PgHosts.TwoHosts", "pg_hosts_test", ["pg"], "notrun", "needs root for network namespaces"),
    ("File.Fork", "file_store_test", [], "notrun", "the thread sanitizer does not follow fork()"),
]


def write_results(folder):
    cases = []
    tests = []
    for name, program, labels, status, reason in CASES:
        out = SKIPPED_OUTPUT.format(name=name, reason=reason) if reason else "Disabled"
        cases.append(f'<testcase name="{name}" status="{status}"><system-out>{out}'
                     '</system-out></testcase>')
        tests.append({"name": name, "command": [f"/build/bin/{program}", f"--gtest_filter={name}"],
                      "properties": [{"name": "LABELS", "value": labels}] if labels else []})
    junit = os.path.join(folder, "results.xml")
    with open(junit, "w", encoding="utf-8") as f:
        f.write("<testsuite>" + "".join(cases) + "</testsuite>")
    listing = os.path.join(folder, "tests.json")
    with open(listing, "w", encoding="utf-8") as f:
        json.dump({"tests": tests}, f)
    return junit, listing


class TestSummary(unittest.TestCase):
    def run_summary(self, *flags):
        with tempfile.TemporaryDirectory() as folder:
            junit, listing = write_results(folder)
            counts = os.path.join(folder, "counts")
            done = subprocess.run([sys.executable, SCRIPT, "--junit", junit, "--tests", listing,
                                   "--counts", counts, *flags],
                                  capture_output=True, text=True, check=False)
            with open(counts, encoding="utf-8") as f:
                return done.returncode, done.stdout, f.read().split()

    def test_counts_reasons_and_closing_line(self):
        rc, out, counts = self.run_summary()
        self.assertEqual(rc, 0, out)
        self.assertEqual(counts, ["1", "1", "4"])
        self.assertIn("1 skipped: no PostgreSQL test server (e.g. PgStore.RoundTrip)", out)
        self.assertIn("1 disabled: no PostgreSQL test server was described to CTest", out)
        self.assertIn("1 skipped: the thread sanitizer does not follow fork()", out)
        self.assertEqual(out.splitlines()[-1], "test: 1 passed, 1 failed, 4 skipped")

    def test_expected_tests_that_did_not_run_fail_the_run(self):
        # flags -> the tests reported as should-have-run
        table = [
            ((), []),
            (("--pg-server",), ["PgStore.RoundTrip", "pg.Conformance.Put"]),
            (("--netns",), ["PgHosts.TwoHosts"]),
            (("--pg-server", "--netns"),
             ["PgStore.RoundTrip", "pg.Conformance.Put", "PgHosts.TwoHosts"]),
        ]
        for flags, expected in table:
            with self.subTest(flags=flags):
                rc, out, _ = self.run_summary(*flags)
                names = {case[0] for case in CASES}
                flagged = [line.split()[1] for line in out.splitlines()
                           if line.startswith("test:   ") and line.split()[1] in names]
                self.assertEqual(rc, 3 if expected else 0, out)
                self.assertEqual(sorted(flagged), sorted(expected), out)


if __name__ == "__main__":
    unittest.main()
