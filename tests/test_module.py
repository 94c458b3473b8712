"""The module's surface: its attributes and the types' lifecycle."""
import gc
import sys

import pytest

import hulvo


def test_module_attributes():
    public = {name for name in dir(hulvo) if not name.startswith("_")}
    assert public == {"StandardMultiserver", "StandardNetworkMultiserver", "ExactMultiserver", "ExactNetworkMultiserver",
                      "PhaseMultiserver", "error", "simulate_block"}
    assert issubclass(hulvo.error, Exception)
    assert hulvo.error.__module__ == "hulvo" and hulvo.error.__name__ == "error"
    assert hulvo.StandardMultiserver.__name__ == "StandardMultiserver"
    assert hulvo.StandardNetworkMultiserver.__name__ == "StandardNetworkMultiserver"
    assert hulvo.ExactMultiserver.__name__ == "ExactMultiserver"
    assert public == {"StandardMultiserver", "StandardNetworkMultiserver", "ExactMultiserver", "ExactNetworkMultiserver",
                      "PhaseMultiserver", "error", "simulate_block"}


def test_keywords_to_constructor_are_ignored_and_to_methods_refused():
    s = hulvo.StandardMultiserver(servers=3)
    assert s.number_of_servers == 0
    with pytest.raises(TypeError):
        s.step(x=1)


class Clinic(hulvo.StandardMultiserver):
    def __init__(self, servers=0):
        self.label = "clinic"
        self.number_of_servers = servers


def test_subclass_instances_work_and_are_freed():
    # Construction counts positional arguments, so subclasses take keywords.
    with pytest.raises(hulvo.error, match="^Expected 0 parameters$"):
        Clinic(2)
    c = Clinic(servers=2)
    c.number_of_arrivals_pmf = {0: 0.5, 1: 0.5}
    c.step()
    assert c.label == "clinic" and c.number_of_servers == 2 and c.time == 1
    assert isinstance(c, hulvo.StandardMultiserver)
    before = sys.getrefcount(Clinic)
    for _ in range(2000):
        x = Clinic(servers=1)
        x.step()
        del x
    gc.collect()
    assert sys.getrefcount(Clinic) == before
