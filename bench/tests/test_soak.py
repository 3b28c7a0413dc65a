"""The soak's growth fit over its samples, and its plot."""

import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from taruss_bench.soak import soak_growth, soak_plot, slope_per_hour

SVG = "{http://www.w3.org/2000/svg}"


def sample(t, pss, anon, shared=False):
    return {"t": t, "pss_mb": pss, "anon_mb": anon, "uss_mb": pss, "rss_mb": pss, "web_anon_mb": anon,
            "shared": shared}


class SlopeTest(unittest.TestCase):
    def test_least_squares_growth_per_hour(self):
        cases = [
            ([], None),
            ([(0, 5.0)], None),
            ([(60, 5.0), (60, 6.0)], None),  # no time between them
            ([(0, 5.0), (3600, 5.0)], 0.0),
            ([(0, 10.0), (1800, 10.25), (3600, 10.5)], 0.5),
            ([(0, 10.0), (3600, 9.0)], -1.0),
            # Noise around a line: the fit, not the ends.
            ([(0, 1.0), (1200, 0.0), (2400, 3.0), (3600, 2.0)], 1.8),
        ]
        for points, expected in cases:
            with self.subTest(points=points):
                got = slope_per_hour(points)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)


class GrowthTest(unittest.TestCase):
    def test_the_first_five_minutes_are_left_out(self):
        # A start-up jump, then flat: no growth once warm.
        samples = [sample(t, 100.0 if t >= 300 else 50.0 + t / 10, 40.0) for t in range(0, 3601, 60)]
        warmup, growth, shared = soak_growth(samples)
        self.assertEqual((warmup, shared), (300, 0))
        self.assertAlmostEqual(growth["pss_mb"], 0.0)

    def test_a_short_run_keeps_its_second_half(self):
        samples = [sample(t, 100.0 if t >= 30 else 0.0, 40.0) for t in range(0, 61, 10)]
        warmup, growth, _ = soak_growth(samples)
        self.assertEqual(warmup, 30)
        self.assertAlmostEqual(growth["pss_mb"], 0.0)

    def test_samples_beside_another_engine_leave_pss_and_uss_but_not_anonymous_memory(self):
        # PSS falls while another process shares the pages; anonymous memory grows 1 MB/h throughout.
        samples = [sample(t, 90.0 if 1200 <= t < 2400 else 100.0, 40.0 + t / 3600, shared=1200 <= t < 2400)
                   for t in range(0, 3601, 60)]
        _, growth, shared = soak_growth(samples)
        self.assertEqual(shared, 20)
        self.assertAlmostEqual(growth["pss_mb"], 0.0)
        self.assertAlmostEqual(growth["uss_mb"], 0.0)
        self.assertAlmostEqual(growth["anon_mb"], 1.0)
        self.assertNotAlmostEqual(growth["rss_mb"], 0.0)

    def test_with_fewer_than_two_clean_samples_every_sample_counts(self):
        samples = [sample(t, 100.0 + t / 3600, 40.0, shared=t != 3600) for t in range(0, 3601, 600)]
        _, growth, shared = soak_growth(samples)
        self.assertEqual(shared, 5)
        self.assertAlmostEqual(growth["pss_mb"], 1.0)

    def test_a_figure_missing_in_some_samples_is_fitted_on_the_rest(self):
        samples = [sample(t, 100.0, 40.0 + t / 3600) for t in range(0, 3601, 600)]
        for x in samples[::2]:
            x["web_anon_mb"] = None
        _, growth, _ = soak_growth(samples)
        self.assertAlmostEqual(growth["web_anon_mb"], 1.0)


class PlotTest(unittest.TestCase):
    def plot(self, samples):
        result = {"minutes": samples[-1]["t"] / 60, "samples": samples, "growth_mb_h": soak_growth(samples)[1]}
        with tempfile.TemporaryDirectory() as work:
            path = Path(work) / "soak.svg"
            soak_plot(result, path)
            return ElementTree.parse(path).getroot()

    def points(self, svg):
        return [[tuple(map(float, p.split(","))) for p in line.get("points").split()]
                for line in svg.iter(SVG + "polyline")]

    def test_one_panel_each_for_pss_and_anonymous_memory_across_the_whole_time(self):
        svg = self.plot([sample(t, 200.0 + t / 600, 50.0 - t / 1200) for t in range(0, 3601, 60)])
        width = float(svg.get("width"))
        pss, anon = self.points(svg)
        for line in (pss, anon):
            self.assertEqual(len(line), 61)
            self.assertLess(line[0][0], line[-1][0])
            self.assertLess(line[-1][0], width)
        # SVG's y grows downwards: PSS rises, anonymous memory falls; the panels do not overlap.
        self.assertGreater(pss[0][1], pss[-1][1])
        self.assertLess(anon[0][1], anon[-1][1])
        self.assertLess(max(y for _, y in pss), min(y for _, y in anon))
        labels = "".join(text.text for text in svg.iter(SVG + "text"))
        self.assertIn("+6.00 MB/óra", labels)
        self.assertIn("-3.00 MB/óra", labels)

    def test_flat_memory_and_a_single_sample_still_plot(self):
        for samples in ([sample(t, 100.0, 40.0) for t in range(0, 601, 60)], [sample(0, 100.0, 40.0)]):
            with self.subTest(samples=len(samples)):
                svg = self.plot(samples)
                for line in self.points(svg):
                    self.assertTrue(all(y == y for _, y in line))  # no NaN


if __name__ == "__main__":
    unittest.main()
