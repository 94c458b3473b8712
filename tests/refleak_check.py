"""A pytest plugin for a debug interpreter: runs every test several times and
fails it when the interpreter's total reference count or its number of
allocated memory blocks grows across the measured runs.

Each test runs HULVO_REFLEAK_RUNS="WARMUPS:RUNS" times ("2:2" by default),
with its fixtures set up and torn down around every run, then once more for
the report that pytest shows. The warm-up runs fill
the caches that a first call legitimately fills (interned strings, compiled
regular expressions, type caches); the measured runs must then leave both
counts where they found them. A leaking wrapper grows them by at least one on
every call, so a test that makes the call grows them on every run: two
measured runs show it as surely as more would, and one more run of
every test would add a fifth to the stage's time.

Load it with `-p refleak_check` (tests/ on the path) under python3.X-dbg,
with `-p no:warnings`: the warnings plugin keeps every warning a run emits.
"""
import gc
import os
import sys

import pytest
from _pytest.runner import runtestprotocol


def _runs():
    warmups, runs = os.environ.get("HULVO_REFLEAK_RUNS", "2:2").split(":")
    return max(2, int(warmups)), int(runs)


def pytest_configure(config):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("refleak_check needs a debug interpreter (sys.gettotalrefcount)")


def _counts():
    gc.collect()
    sys._clear_type_cache()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def _growth(item):
    """Runs the test, returns (reference deltas, block deltas, last reports).
    One measurement between two runs serves as the after of one and the
    before of the next, since a full collection is most of the cost. The
    measurement's own objects must balance out: the deltas go into slots made
    beforehand, and one measurement is made before the baseline so that every
    delta spans the same set of live measurement objects."""
    warmups, runs = _runs()
    references, blocks = [0] * runs, [0] * runs
    previous = None
    for run in range(warmups + runs):
        item._report_sections = []  # captured output would pile up otherwise
        reports = runtestprotocol(item, nextitem=None, log=False)
        del reports[:]  # the reports of this run hold its traceback, if any
        if run >= warmups - 2:
            now = _counts()
            if run >= warmups:
                references[run - warmups] = now[0] - previous[0]
                blocks[run - warmups] = now[1] - previous[1]
            previous = now
    item._report_sections = []
    reports = runtestprotocol(item, nextitem=None, log=False)
    return references, blocks, reports


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    references, blocks, reports = _growth(item)
    leaked = any(d > 0 for d in references) or any(d > 0 for d in blocks)
    for report in reports:
        if leaked and report.when == "call" and report.passed:
            report.outcome = "failed"
            report.longrepr = (
                f"leak: total reference count grew by {references}, "
                f"allocated blocks by {blocks} over the measured runs"
            )
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
