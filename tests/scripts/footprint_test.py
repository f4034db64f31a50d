#!/usr/bin/env python3
"""scripts/footprint's reading of the benchmark program: the first Week answer of a fresh process.

Usage: footprint_test.py <dayglass_benchmark>
"""
import argparse
import importlib.machinery
import importlib.util
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BENCHMARK = None  # set from the command line


def load_footprint():
    loader = importlib.machinery.SourceFileLoader("footprint", str(ROOT / "scripts" / "footprint"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("footprint", loader))
    loader.exec_module(module)
    return module


class FirstWeek(unittest.TestCase):
    def test_the_benchmark_the_program_lists_is_run_and_read(self):
        week = load_footprint().first_week(argparse.Namespace(benchmark=BENCHMARK))
        self.assertIsNotNone(week, f"{BENCHMARK} has BM_FirstWeekInFreshProcess, but footprint printed n/a")
        self.assertRegex(week, r"^\d+\.\d\d \S+ CPU$")


if __name__ == "__main__":
    BENCHMARK = Path(sys.argv.pop(1))
    unittest.main()
