"""The installed distribution: its version, licence and files, and nothing stray in site-packages."""
import importlib.metadata
import re
from pathlib import Path

import pytest

import hulvo

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def dist():
    try:
        dist = importlib.metadata.distribution("hulvo")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("hulvo is imported from a build directory, not installed")
    if Path(dist.locate_file("")).resolve() != Path(hulvo.__file__).resolve().parent:
        pytest.skip("the hulvo imported is not the installed distribution's")
    return dist


def test_version_is_the_newest_in_the_changelog(dist):
    changelog = ROOT / "CHANGELOG.md"
    if not changelog.exists():
        pytest.skip("no CHANGELOG.md beside the tests")
    newest = re.search(r"^## \[(\d+\.\d+\.\d+)\] - \d{4}-\d\d-\d\d$", changelog.read_text(), re.M)
    assert importlib.metadata.version("hulvo") == newest.group(1)
    assert dist.metadata["Requires-Python"] == ">=3.11"


def test_installs_only_its_own_files_with_the_licence(dist):
    files = [Path(f) for f in dist.files]
    tops = {f.parts[0] for f in files}
    info = f"hulvo-{dist.version}.dist-info"
    assert tops - {info, "hulvo-stubs", "hulvo_tools", "hulvo.pyi"} == {Path(hulvo.__file__).name}
    assert Path(info, "licenses", "LICENSE") in files
    assert "MIT License" in (Path(dist.locate_file(info)) / "licenses" / "LICENSE").read_text()
    assert dist.metadata["License-Expression"] == "MIT"
    assert Path("hulvo_tools", "py.typed") in files
    assert Path("hulvo-stubs", "__init__.pyi") in files


def test_metadata_speaks_to_users(dist):
    meta = dist.metadata
    assert {f"Programming Language :: Python :: 3.{v}" for v in (11, 12, 13)} <= set(meta.get_all("Classifier"))
    assert "queueing" in meta["Keywords"].split(",")
    description = meta.get_payload() or meta["Description"]
    assert meta["Description-Content-Type"] == "text/markdown"
    assert "pip install hulvo" in description and "hulvo_tools" in description
    assert "run_all.sh" not in description and "apt-get" not in description  # the contributors' commands stay out
