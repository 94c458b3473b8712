"""Long runs of good and refused calls leave memory and reference counts flat."""
import gc
import sys
import tracemalloc

import hulvo

GOOD = {0: 0.5, 1: 0.5}
BAD = {0: "x"}
STATE = {(0, 1): 0.5, (2, 1): 0.5}


def burst(s, n):
    for _ in range(n):
        s.number_of_arrivals_pmf = GOOD
        try:
            s.number_of_arrivals_pmf = BAD
        except hulvo.error:
            pass
        s.internal_state = STATE
        s.internal_state
        s.mark()
        s.restore()
        try:
            s.step(1)
        except hulvo.error:
            pass
        try:
            del s.service_duration_pmf
        except TypeError:
            pass
        s.get_number_of_entities_in_system_pmf()


def test_a_hundred_thousand_calls_leave_memory_and_refcounts_flat():
    s = hulvo.StandardMultiserver()
    watched = (GOOD, BAD, STATE, s, hulvo.error, hulvo.StandardMultiserver)
    burst(s, 2000)
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    used = s.current_memory_use
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        burst(s, 100_000 // 9)  # nine calls an iteration
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert s.current_memory_use == used
    assert growth < 16 * 1024, growth
