"""Ctrl-C stops a long step: KeyboardInterrupt within about a second, with the
model, its time and its memory as they were."""
import os
import signal
import subprocess
import threading
import time

import pytest

import hulvo
from model_views import exact_network_view, exact_view, network_view, phase_view, station_view

SERVERS = 3000
ARRIVALS = {a: 1.0 for a in range(200)}
SERVICE = {d: 1.0 for d in range(1, 31)}
# Thousands of counts with thousands of busy servers: a step of many seconds.
STATE = {(n, r): 1.0 for n in range(1000, 4000) for r in (1, 2, 5, 30)}


def long_station():
    s = hulvo.StandardMultiserver()
    s.number_of_servers = SERVERS
    s.number_of_arrivals_pmf = ARRIVALS
    s.service_duration_pmf = SERVICE
    s.internal_state = STATE
    return s, station_view


def long_network():
    n = hulvo.StandardNetworkMultiserver(2)
    n.set_number_of_servers_at_node(1, SERVERS)
    n.set_number_of_external_arrivals_at_node_pmf(1, ARRIVALS)
    n.set_service_duration_at_node_pmf(1, SERVICE)
    n.set_routing_probability(1, 0, 0.5)
    n.internal_state = [{(0, 1): 1.0}, STATE]
    return n, network_view


def long_exact():
    # Two busy clocks of every pair of values at ten counts, and 20,000
    # arrival numbers: two million new states, each the sum of thousands of
    # terms.
    s = hulvo.ExactMultiserver()
    s.state_limit = 3_000_000
    s.number_of_servers = 2
    s.number_of_arrivals_pmf = {a: 1.0 for a in range(20_000)}
    s.service_duration_pmf = {d: 1.0 for d in range(1, 15)}
    s.internal_state = {(n, (a, b)): 1.0 for n in range(2, 12) for a in range(1, 15) for b in range(a, 15)}
    return s, exact_view


def long_exact_room():
    # Abandonment of up to 4,000 waiting entities at each of 400,000 states:
    # a binomial pmf spread over each one's counts.
    s = hulvo.ExactMultiserver()
    s.number_of_servers = 2
    s.abandonment_probability = 0.3
    s.capacity = 10**6
    s.service_duration_pmf = {d: 1.0 for d in range(1, 15)}
    s.internal_state = {(n, (a, b)): 1.0 for n in range(2, 4000) for a in range(1, 15) for b in range(a, 15)}
    return s, exact_view


def long_exact_network():
    # A hundred thousand joint states, each spread over thousands of arrival
    # numbers: hundreds of millions of additions.
    n = hulvo.ExactNetworkMultiserver(2)
    n.set_number_of_external_arrivals_at_node_pmf(1, {a: 1.0 for a in range(3000)})
    n.internal_state = {((m % 2, ()), (m, ())): 1.0 for m in range(100_000)}
    return n, exact_network_view


def long_phase_station():
    # 300 busy servers of two phases: the moves of 301 phase vectors, each a
    # few hundred convolutions over 45,000 vectors.
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 300
    s.service_phases = ([0.5, 0.5], [[0.5, 0.2], [0.1, 0.6]])
    s.number_of_arrivals_pmf = ARRIVALS
    s.reset_with_number_of_entities_in_system(300)
    return s, phase_view


# How long after the signal a call may still run: a second, three under
# AddressSanitizer, whose build steps several times slower between polls.
SLACK = 3.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1.0


def assert_ctrl_c_stops(action, delay=0.5):
    """Sends SIGINT `delay` seconds into action(); it must end with KeyboardInterrupt within SLACK of the signal."""
    # The call holds the interpreter's lock, so no thread of this process
    # could send the signal meanwhile: another process does, as a terminal's
    # Ctrl-C would.
    # A process started in the background by a shell ignores SIGINT; Ctrl-C
    # in a terminal meets the interpreter's own handler.
    # The sender prints the wall-clock time it sent the signal at, so that a
    # loaded machine's slow start of the sender counts against nobody.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()} && date +%s.%N"],
                              stdout=subprocess.PIPE, text=True)
    start = time.perf_counter()
    interrupted = False
    try:
        action()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        ended = time.time()
        elapsed = time.perf_counter() - start
        out, _ = sender.communicate()
        signal.signal(signal.SIGINT, previous)
    assert sender.returncode == 0 and out.strip(), "the signal could not be sent"
    assert interrupted, f"the call ran to its end in {elapsed:.1f} s"
    after_signal = ended - float(out)
    assert after_signal < SLACK, (after_signal, elapsed)


main_thread_only = pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                                      reason="signals reach the main thread")


@main_thread_only
@pytest.mark.parametrize("make", [long_station, long_network, long_exact, long_exact_room, long_exact_network,
                                  long_phase_station],
                         ids=["station", "network", "exact", "exact_room", "exact_network", "phase"])
def test_ctrl_c_stops_a_long_step_and_changes_nothing(make):
    model, view = make()
    before = view(model)
    assert_ctrl_c_stops(model.step)
    assert view(model) == before


def simulated_station(ht):
    s = hulvo.ExactMultiserver()
    s.number_of_servers = 8
    s.number_of_arrivals_pmf = ht.poisson(0.4)
    s.service_duration_pmf = ht.uniform(1, 20)
    return s


def simulated_phase_station(ht):
    # A queue of thousands, each waiting entity abandoning on its own draw.
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 100
    s.number_of_arrivals_pmf = ht.poisson(30.0)
    s.service_phases = ([0.5, 0.5], [[0.99, 0.0], [0.0, 0.995]])
    s.abandonment_probability = 0.01
    return s


@main_thread_only
@pytest.mark.parametrize("make", [simulated_station, simulated_phase_station], ids=["exact", "phase"])
def test_ctrl_c_stops_a_long_simulation(make):
    ht = pytest.importorskip("hulvo_tools")
    pytest.importorskip("numpy")
    s = make(ht)
    # Hours of replications in one block.
    assert_ctrl_c_stops(lambda: ht.simulate(s, 10_000, 10**6, 1, block_size=10**6))


@main_thread_only
def test_ctrl_c_stops_a_long_exact_reset_and_changes_nothing():
    # Three servers start with durations of 1..300 steps: 4.5 million
    # states, and tables for every one of them. The reset is too short for
    # a signal from another process to come in time: the interpreter's own
    # handler runs on a timer of this process instead.
    s = hulvo.ExactMultiserver()
    s.state_limit = 5_000_000
    s.number_of_servers = 3
    s.service_duration_pmf = {d: 1.0 for d in range(1, 301)}
    before = exact_view(s)
    peak = s.peak_memory_use
    delay = 0.02
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    start = time.perf_counter()
    interrupted = False
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        s.reset_with_number_of_entities_in_system(3)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        elapsed = time.perf_counter() - start
        signal.signal(signal.SIGALRM, previous)
    assert interrupted, f"the reset ran to its end in {elapsed:.2f} s"
    assert elapsed < delay + 1.0, elapsed
    assert exact_view(s) == before
    assert s.peak_memory_use == peak  # the new state is made once its numbers are
