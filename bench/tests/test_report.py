"""The report's figures: medians and spreads, the PSS rule for runs beside
another web engine, the ratios with their targets, and the results files."""

import tempfile
import unittest
from datetime import datetime
from pathlib import Path

from taruss_bench.report import FIGURES, fmt_summary, report, results_path, summarise, summary, write_results

TITLES = {"program": "program", "bare-never": "csupasz/never", "chromium": "Chromium --app"}
SIZES = {"program_stripped": 1024, "bare_stripped": 1024, "script": 2048, "script_gzip": 1024,
         "style": 1024, "style_gzip": 512}


def subject(runs, foreign=None):
    """Results of one subject whose every figure is `runs` (one value per run)."""
    return {"runs": [{key: value for key, *_ in FIGURES} for value in runs],
            "foreign": foreign if foreign is not None else [[] for _ in runs]}


def ratio_row(text, label):
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("arányok"))
    return next(line for line in lines[start:] if line.startswith(label))


class SummaryTest(unittest.TestCase):
    def test_median_and_spread_of_the_runs_that_produced_a_figure(self):
        cases = [
            ([], None),
            ([None, None], None),
            ([3.0, None, 1.0, 2.0], {"median": 2.0, "min": 1.0, "max": 3.0, "n": 3}),
            ([1.0, 2.0], {"median": 1.5, "min": 1.0, "max": 2.0, "n": 2}),
        ]
        for values, expected in cases:
            with self.subTest(values=values):
                self.assertEqual(summary(values), expected)

    def test_printed_with_the_spread_only_for_more_than_one_run(self):
        cases = [
            (None, 1, "—"),
            ({"median": 12.0, "min": 12.0, "max": 12.0, "n": 1}, 0, "12"),
            ({"median": 2.0, "min": 1.0, "max": 3.25, "n": 3}, 1, "2.0 (1.0–3.2)"),
        ]
        for s, digits, expected in cases:
            with self.subTest(s=s):
                self.assertEqual(fmt_summary(s, digits), expected)


class PssRuleTest(unittest.TestCase):
    def test_pss_counts_the_clean_runs_and_says_how_many_were_shared(self):
        results = {"program": subject([100.0, 50.0, 110.0], foreign=[[], ["7 WebKitWebProcess"], []])}
        notes = summarise(results)
        pss = results["program"]["summary"]["pss_mb"]
        self.assertEqual((pss["median"], pss["n"], pss["shared"]), (105.0, 2, False))
        # The other figures keep every run.
        self.assertEqual(results["program"]["summary"]["rss_mb"]["n"], 3)
        self.assertEqual(len(notes), 1)
        self.assertIn("program: 1 futás", notes[0])

    def test_with_no_clean_run_every_run_counts_and_the_pss_is_marked_shared(self):
        results = {"program": subject([100.0, 50.0], foreign=[["1 x"], ["2 y"]])}
        notes = summarise(results)
        pss = results["program"]["summary"]["pss_mb"]
        self.assertEqual((pss["n"], pss["shared"]), (2, True))
        self.assertIn("tiszta futás nem volt", notes[0])

    def test_a_failed_run_is_neither_clean_nor_shared(self):
        results = {"program": subject([100.0, 60.0], foreign=[[], None])}
        self.assertEqual(summarise(results), [])
        self.assertEqual(results["program"]["summary"]["pss_mb"]["n"], 1)


class RatioTest(unittest.TestCase):
    def ratios(self, program, bare, chromium, bare_foreign=None):
        results = {"program": subject(program), "bare-never": subject(bare, bare_foreign),
                   "chromium": subject(chromium)}
        notes = summarise(results)
        return report(results, SIZES, notes, TITLES)

    def test_the_programs_median_over_each_others_with_its_target(self):
        text, ratios = self.ratios([110.0], [100.0], [200.0])
        self.assertAlmostEqual(ratios["ready_ms"]["bare-never"], 1.10)
        self.assertAlmostEqual(ratios["ready_ms"]["chromium"], 0.55)
        line = ratio_row(text, "indulás → bejelentkezett oldal")
        self.assertIn("1.10 (≤ 1.10 ok)", line)
        self.assertIn("0.55 (≤ 1.00 ok)", line)
        text, _ = self.ratios([120.0], [100.0], [100.0])
        self.assertIn("1.20 (≤ 1.10 NEM)", ratio_row(text, "indulás → bejelentkezett oldal"))

    def test_no_ratio_to_a_zero_or_missing_median(self):
        text, ratios = self.ratios([1.0], [0.0], [None])
        self.assertIsNone(ratios["cpu_pct"]["bare-never"])
        self.assertIsNone(ratios["cpu_pct"]["chromium"])
        self.assertIn("— (≤ 0.75)", ratio_row(text, "CPU, fókusz más ablakon"))

    def test_a_shared_pss_is_marked_and_not_judged(self):
        text, _ = self.ratios([100.0], [90.0], [300.0], bare_foreign=[["3 WebKitWebProcess"]])
        line = ratio_row(text, "PSS, teljes fa")
        self.assertIn("1.11* (≤ 1.06)", line)
        self.assertNotIn("NEM", line)
        self.assertIn("a PSS-arány nem mérvadó", text)

    def test_absolute_targets_of_the_subjects_measured(self):
        results = {"program": subject([3.0])}
        text, _ = report(results, SIZES, summarise(results), TITLES)
        self.assertIn("cél: program, CPU, ablak fókuszban ≤ 2.5 %: 3.00 % NEM", text)
        self.assertNotIn("program, nem mér", text)


class ResultsFileTest(unittest.TestCase):
    def test_named_by_date_and_kind_so_that_names_sort_by_time(self):
        folder = Path("results")
        cases = [
            (dict(quick=False, soak_only=False), datetime(2027, 1, 2, 9, 5), "2027-01-02-0905-futas.md"),
            (dict(quick=False, soak_only=True), datetime(2027, 1, 2, 14, 30), "2027-01-02-1430-kitartas.md"),
            (dict(quick=True, soak_only=False), datetime(2027, 11, 20, 23, 59), "2027-11-20-2359-gyors.md"),
        ]
        for kind, now, name in cases:
            with self.subTest(name=name):
                self.assertEqual(results_path(folder, now=now, **kind), folder / name)
        names = [name for *_, name in cases]
        self.assertEqual(sorted(names), names)

    def test_holds_the_command_and_the_report_and_never_overwrites(self):
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "2027-01-02-0905-kitartas.md"
            plot = path.with_suffix(".svg")
            write_results(path, "python3 bench/run.py --soak 60 --results", datetime(2027, 1, 2, 9, 5),
                          "15 mag", ["\nmedián", "\nkitartás: 60 perc"], plot)
            text = path.read_text()
            self.assertTrue(text.startswith("# 2027-01-02 09:05\n\n`python3 bench/run.py --soak 60 --results`\n\n15 mag.\n"))
            self.assertIn("```\nmedián\nkitartás: 60 perc\n```\n", text)
            self.assertIn("(2027-01-02-0905-kitartas.svg)", text)
            with self.assertRaises(FileExistsError):
                write_results(path, "again", datetime(2027, 1, 2, 9, 5), "15 mag", ["other"], None)
            self.assertEqual(path.read_text(), text)


if __name__ == "__main__":
    unittest.main()
