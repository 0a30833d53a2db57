#!/usr/bin/env python3
"""bench/summarize.py over small benchmark results: a row run several times shows the median of
its repetitions, a failed repetition does not count, and a row whose every repetition failed
says why."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "summarize.py")


def run(name, real_time, p99=None, error=None):
    b = {"name": name + "/real_time", "run_name": name + "/real_time", "run_type": "iteration",
         "real_time": real_time, "time_unit": "us", "iterations": 1000}
    if p99 is not None:
        b["p99_us"] = p99
    if error:
        b.update(error_occurred=True, error_message=error)
    return b


def summarize(benchmarks):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "results.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"context": {"host_name": "t"}, "benchmarks": benchmarks}, f)
        return subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True,
                              check=True).stdout


def row(text, label):
    lines = [line for line in text.splitlines() if line.startswith(f"| {label} |")]
    assert len(lines) == 1, (label, text)
    return [cell.strip() for cell in lines[0].strip("|").split("|")]


class MedianOfRepetitions(unittest.TestCase):
    def test_figures_are_medians_of_the_repetitions_that_ran(self):
        text = summarize([
            # one slow repetition under load, one that failed: median of 1.0, 1.2 and 9.0
            run("small/module/64", 1.0), run("small/module/64", 9.0),
            run("small/module/64", 1.2), run("small/module/64", 0.1, error="broke"),
            # an even count: the mean of the middle two
            run("small/mqi_syncpoint/64", 0.5), run("small/mqi_syncpoint/64", 0.7),
            run("delivery/listener", 50.0, p99=100.0), run("delivery/listener", 60.0, p99=400.0),
            run("delivery/listener", 55.0, p99=110.0),
            run("delivery/mqget_wakeup", 25.0, p99=50.0),
        ])
        self.assertEqual(row(text, "64 B put + get, time per message")[1:4],
                         ["1.20 µs", "0.60 µs", "2.00×"])
        self.assertEqual(row(text, "latency p99")[1:4], ["110 µs", "50.0 µs", "2.20×"])
        self.assertIn("the median of 1 to 3 repetitions", text)

    def test_a_row_whose_every_repetition_failed_says_why(self):
        text = summarize([run("small/module/64", 1.0, error="no queue"),
                          run("small/module/64", 1.0, error="no queue"),
                          run("small/mqi_syncpoint/64", 0.5)])
        cells = row(text, "64 B put + get, time per message")
        self.assertEqual(cells[1], "—")
        self.assertEqual(cells[4], "skipped: no queue")


if __name__ == "__main__":
    unittest.main()
