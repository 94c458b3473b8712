"""What the tests' reference chains of a single station share: states are
dicts {(n, servers' part): p}, pmfs dicts {value: p}."""
import math


def tv(a, b):
    return 0.5 * sum(abs(a.get(k, 0.0) - b.get(k, 0.0)) for k in set(a) | set(b))


def binomial(n, p):
    return {k: math.comb(n, k) * p**k * (1 - p) ** (n - k) for k in range(n + 1)}


def add(table, key, p):
    if p > 0:
        table[key] = table.get(key, 0.0) + p


def admitted(present, batch, capacity):
    """The count after a batch arrives: all admitted up to the capacity (-1:
    none), none at or above it."""
    if capacity < 0:
        return present + batch
    return present if present >= capacity else min(present + batch, capacity)


def condition(state, low, high):
    kept = {key: p for key, p in state.items() if low <= key[0] < high}
    total = math.fsum(kept.values())
    return {key: p / total for key, p in kept.items()}


def count_pmf(state):
    pmf = {}
    for (n, _), p in state.items():
        add(pmf, n, p)
    return pmf


def mean(pmf):
    return math.fsum(k * p for k, p in pmf.items())


def observed_as_the_model(s, state, t):
    """The reference state after step t, conditioned as the model s was: on
    the counts its tail rule kept, then on its observations of step t (a
    range every 7 steps, the likeliest count every 11)."""
    kept = s.get_number_of_entities_in_system_pmf()
    state = condition(state, min(kept), max(kept) + 1)
    if t % 7 == 3:
        s.apply_observation_range(1, 4)
        state = condition(state, 1, 4)
    if t % 11 == 5:
        observed = max(count_pmf(state).items(), key=lambda item: item[1])[0]
        s.apply_observation_value(observed)
        state = condition(state, observed, observed + 1)
    return state


def step_beside(s, t, chain):
    """Takes step t of the model s beside its reference chain's step, `chain`
    = (state, lost, abandoned): the chain conditioned as the model was, then
    the joint state and the pmfs of the lost and the abandoned of the step
    each within 1e-9 TV of the model's. Returns the chain's state."""
    state, lost, abandoned = chain
    s.step()
    state = observed_as_the_model(s, state, t)
    assert tv(s.internal_state, state) < 1e-9, t
    assert tv(s.get_number_lost_pmf(), lost) < 1e-9, t
    assert tv(s.get_number_abandoned_pmf(), abandoned) < 1e-9, t
    return state
