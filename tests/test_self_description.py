"""The module explains itself: every type, method, property and member has
the docstring and text signature of hulvo.pyi (their one source), the module
has its version, and each model's repr shows what it is."""
import ast
import importlib.metadata
import inspect
import re
import tomllib
from pathlib import Path

import pytest

import hulvo
from model_views import KINDS

ROOT = Path(__file__).resolve().parent.parent
KIND = {k.name: k for k in KINDS}


def stub_text():
    for path in (Path(hulvo.__file__).parent / "hulvo.pyi", ROOT / "hulvo.pyi"):
        if path.exists():
            return path.read_text()
    pytest.skip("no stubs beside the module or in the source tree")


def stub_tree():
    return ast.parse(stub_text())


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def own_documented(cls):
    """(name, kind, docstring or None, stub function or None) of every
    attribute the stub gives the class."""
    out = []
    for i, node in enumerate(cls.body):
        if isinstance(node, ast.FunctionDef) and node.name != "__new__":
            decorators = {ast.unparse(d) for d in node.decorator_list}
            if any(d.endswith(".setter") for d in decorators):
                continue
            kind = "property" if "property" in decorators else "method"
            out.append((node.name, kind, ast.get_docstring(node), node))
        elif isinstance(node, ast.AnnAssign):
            following = cls.body[i + 1] if i + 1 < len(cls.body) else None
            written = isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant) \
                and isinstance(following.value.value, str)
            out.append((node.target.id, "member", inspect.cleandoc(following.value.value) if written else None, None))
    return out


def documented(cls):
    """The same, a docstring the class leaves out taken from the class its
    line names ("# docstrings not written here are NAME's")."""
    line = stub_text().splitlines()[cls.lineno - 1]
    source = re.search(r"#\s*docstrings not written here are (\w+)'s\s*$", line)
    inherited = {}
    if source:
        inherited = {name: doc for name, _, doc, _ in own_documented(stub_classes()[source.group(1)])}
    return [(name, kind, doc if doc is not None else inherited.get(name), function)
            for name, kind, doc, function in own_documented(cls)]



def model_types():
    return [name for name, node in stub_classes().items() if name != "error"]


@pytest.mark.parametrize("name", model_types())
def test_every_attribute_has_the_stubs_docstring_and_signature(name):
    cls = getattr(hulvo, name)
    entries = documented(stub_classes()[name])
    assert entries
    for attribute, kind, doc, function in entries:
        runtime = cls.__dict__[attribute]
        assert doc and inspect.getdoc(runtime) == doc, (name, attribute)
        if kind == "method":
            parameters = inspect.signature(runtime).parameters
            stub = [a.arg for a in function.args.posonlyargs + function.args.args]
            assert list(parameters) == stub, (name, attribute)
            assert all(p.kind is inspect.Parameter.POSITIONAL_ONLY for p in parameters.values())


@pytest.mark.parametrize("name", model_types())
def test_the_stubs_document_every_attribute_the_type_defines(name):
    cls = getattr(hulvo, name)
    own = {a for a in cls.__dict__ if not a.startswith("__") or a in ("__reduce__", "__setstate__")}
    assert own == {attribute for attribute, *_ in documented(stub_classes()[name])}


@pytest.mark.parametrize("name", model_types())
def test_each_type_has_its_docstring_and_the_signature_of_its_constructor(name):
    cls = getattr(hulvo, name)
    stub = stub_classes()[name]
    new = next(n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == "__new__")
    assert inspect.getdoc(cls) == ast.get_docstring(stub)
    expected = [a.arg for a in new.args.posonlyargs + new.args.args][1:]
    assert list(inspect.signature(cls).parameters) == expected


def test_the_module_and_its_error_are_documented_and_versioned():
    tree = stub_tree()
    assert hulvo.__doc__ == ast.get_docstring(tree)
    assert hulvo.error.__doc__ == ast.get_docstring(stub_classes()["error"])
    # The installed distribution's version (the wheel check runs a copy of the tests
    # without pyproject.toml), or the tree's where a build of it is on the path.
    try:
        version = importlib.metadata.version("hulvo")
    except importlib.metadata.PackageNotFoundError:
        version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert hulvo.__version__ == version and isinstance(hulvo.__version__, str)


def mean(pmf):
    return sum(n * p for n, p in sorted(pmf.items()))


def busy_with_history(kind):
    m = KIND[kind].busy()
    m.step()
    return m


@pytest.mark.parametrize("kind", ["station", "exact", "phase"])
@pytest.mark.parametrize("busy", [False, True], ids=["fresh", "busy"])
def test_a_station_shows_its_type_servers_time_and_mean(kind, busy):
    s = busy_with_history(kind) if busy else KIND[kind].make()
    before = KIND[kind].view(s)
    text = repr(s)
    expected_mean = f"{mean(s.get_number_of_entities_in_system_pmf()):.6g}"
    assert text == f"<hulvo.{type(s).__name__} servers={s.number_of_servers} time={s.time} E[N]={expected_mean}>"
    assert str(s) == text
    assert KIND[kind].view(s) == before


@pytest.mark.parametrize("kind", ["network", "exact_network"])
def test_a_network_shows_its_nodes_and_time(kind):
    n = busy_with_history(kind)
    name = type(n).__name__
    assert repr(n) == f"<hulvo.{name} nodes=3 time={n.time}>"
    assert repr(type(n)(7)) == f"<hulvo.{name} nodes=7 time=0>"


def test_a_subclass_shows_its_own_name():
    class Ward(hulvo.StandardMultiserver):
        pass

    assert re.fullmatch(r"<Ward servers=0 time=0 E\[N\]=0>", repr(Ward()))
