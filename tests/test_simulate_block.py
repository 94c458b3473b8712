"""hulvo.simulate_block, the simulation's plain-data entry: its counts and its refusals (no NumPy needed)."""
import struct

import pytest

import hulvo

# One station: 2 servers, arrivals {0: .5, 1: .3, 2: .2}, services of 1 or 3 steps, from empty.
PMFS = [(0, [0.5, 0.3, 0.2]), (1, [0.5, 0.0, 0.5])]
STEPS = 6
STATION = (PMFS, [2] * STEPS, [0] * STEPS, [1], [-1], [([0], [1.0], [0, 0], -1)], STEPS)


def counts(first, count, seed=3):
    [(width, data)] = hulvo.simulate_block(*STATION, seed, first, count)
    values = struct.unpack(f"={len(data) // 8}q", data)
    return [list(values[t * width:(t + 1) * width]) for t in range(STEPS + 1)]


def test_counts_of_blocks_add_up_to_the_whole_run():
    whole = counts(0, 40)
    assert [sum(row) for row in whole] == [40] * (STEPS + 1)
    assert whole[0][0] == 40
    parts = [counts(0, 13), counts(13, 1), counts(14, 26)]
    width = len(whole[0])
    summed = [[sum(p[t][n] for p in parts if n < len(p[t])) for n in range(width)] for t in range(STEPS + 1)]
    assert summed == whole
    assert counts(0, 40, seed=4) != whole
    assert counts(0, 0) == [[0] * len(counts(0, 0)[0])] * (STEPS + 1)


@pytest.mark.parametrize("args", [
    (),
    STATION + (1, 0),  # too few
    STATION + (1, 0, -1),  # a negative count
    STATION + (2**64, 0, 2),  # a seed beyond 64 bits
    STATION + (1, 2**64 - 1, 2),  # replications past 2**64
    ([(0, [1.0])],) + STATION[1:] + (1, 0, 2),  # a service of 0 steps
    (PMFS, [2] * STEPS, [0] * STEPS, [1], [-1], [([0], [1.0], [1, 2, 1, 1], -1)], STEPS, 1, 0, 2),  # k > n
    ([(1, ["x"])],) + STATION[1:] + (1, 0, 2),
    (PMFS, [2] * STEPS, [0] * STEPS, [1], [-1], [([0], [1.0], [0, 0])], STEPS, 1, 0, 2),  # a short start factor
    (PMFS, [2] * STEPS, [0] * (STEPS - 1), [1], [-1], [([0], [1.0], [0, 0], -1)], STEPS, 1, 0, 2),
    (PMFS, [2.0] * STEPS, [0] * STEPS, [1], [-1], [([0], [1.0], [0, 0], -1)], STEPS, 1, 0, 2),
    (PMFS, [2] * STEPS, [0] * STEPS, [1], [-1], "start", STEPS, 1, 0, 2),
])
def test_bad_plain_data_is_refused(args):
    with pytest.raises(hulvo.error, match="^Invalid value$"):
        hulvo.simulate_block(*args)


# The station with a phase-type service instead: phase 1 ends or moves on to
# phase 2, which ends; a room of 2 in all; abandonment 1/2.
PHASE_PMFS = PMFS + [(0, [1.0, 0.0]), (0, [0.0, 0.5, 0.5]), (0, [0.0, 0.0, 1.0])]
PHASE_STATION = (PHASE_PMFS,) + STATION[1:]
ROOM = [(2, 0.5, [2, 3, 4])]


def test_stations_add_the_counts_of_the_lost_and_abandoned():
    [(width, data, lost_width, lost, abandoned_width, abandoned)] = hulvo.simulate_block(
        *PHASE_STATION, 3, 0, 50, ROOM)
    rows = [struct.unpack(f"={len(d) // 8}q", d) for d in (data, lost, abandoned)]
    n, lost, abandoned = ([r[t * w:(t + 1) * w] for t in range(STEPS + 1)]
                          for r, w in zip(rows, (width, lost_width, abandoned_width)))
    assert all(sum(row) == 50 and not any(row[3:]) for row in n)  # never more than 2 present
    assert lost[0][0] == abandoned[0][0] == 50 and sum(sum(row[1:]) for row in lost) > 0
    # Without stations the same plan (its phase pmfs unread) gives the plain pairs.
    assert [len(node) for node in hulvo.simulate_block(*PHASE_STATION, 3, 0, 50)] == [2]
    assert hulvo.simulate_block(*PHASE_STATION, 3, 0, 50, None) == hulvo.simulate_block(*PHASE_STATION, 3, 0, 50)


@pytest.mark.parametrize("stations", [
    ROOM * 2,  # one station per node
    [(-2, 0.5, [2, 3, 4])],
    [(2, float("nan"), [2, 3, 4])],
    [(2, 1.5, [2, 3, 4])],
    [(2, 0.5, [2])],  # a law of no phase
    [(2, 0.5, [2, 3])],  # phase 1 goes to a phase 2 it does not have
    [(2, 0.5, [2, 3, 9])],
    [(2, 0.5)],
    "stations",
])
def test_bad_stations_are_refused(stations):
    with pytest.raises(hulvo.error, match="^Invalid value$"):
        hulvo.simulate_block(*PHASE_STATION, 3, 0, 5, stations)
    hulvo.simulate_block(*PHASE_STATION, 3, 0, 5, ROOM)
