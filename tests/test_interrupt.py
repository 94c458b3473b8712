"""Ctrl-C stops a long step: KeyboardInterrupt within about a second, with the
model, its time and its memory as they were."""
import os
import signal
import subprocess
import threading
import time

import pytest

import hulvo
from model_views import network_view, phase_view, station_view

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


def long_phase_station():
    # 300 busy servers of two phases: the moves of 301 phase vectors, each a
    # few hundred convolutions over 45,000 vectors.
    s = hulvo.PhaseMultiserver()
    s.number_of_servers = 300
    s.service_phases = ([0.5, 0.5], [[0.5, 0.2], [0.1, 0.6]])
    s.number_of_arrivals_pmf = ARRIVALS
    s.reset_with_number_of_entities_in_system(300)
    return s, phase_view


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals reach the main thread")
@pytest.mark.parametrize("make", [long_station, long_network, long_phase_station], ids=["station", "network", "phase"])
def test_ctrl_c_stops_a_long_step_and_changes_nothing(make):
    model, view = make()
    before = view(model)
    delay = 0.5
    # The step holds the interpreter's lock, so no thread of this process
    # could send the signal meanwhile: another process does, as a terminal's
    # Ctrl-C would.
    # A process started in the background by a shell ignores SIGINT; Ctrl-C
    # in a terminal meets the interpreter's own handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])
    start = time.perf_counter()
    interrupted = False
    try:
        model.step()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        elapsed = time.perf_counter() - start
        sent = sender.wait() == 0
        signal.signal(signal.SIGINT, previous)
    assert sent, "the signal could not be sent"
    assert interrupted, f"the step ran to its end in {elapsed:.1f} s"
    assert elapsed < delay + 1.0, elapsed
    assert view(model) == before
