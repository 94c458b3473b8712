#!/usr/bin/env bash
# Checks the source distribution: makes it with `python -m build --sdist`,
# runs the README's install-and-demo command in the unpacked sdist with a
# fresh virtual environment's python3 (so the module is built once, from the
# sdist's files alone), adds the test requirements the sdist names, and runs
# the tests that the sdist carries, from a copy of its tests/, examples/,
# README.md and CHANGELOG.md, so that neither the source tree nor the
# unpacked sdist's own hulvo_tools/ is on the path.
# PYTHON picks the interpreter (default python3); arguments go to pytest.
source "$(dirname "$0")/dist_tools.sh" build
install_stage_packages sdist
"$work/tools/bin/python" -m build -q --sdist --outdir "$work/dist" . >/dev/null
sdists=("$work"/dist/hulvo-*.tar.gz)

mkdir "$work/unpacked" "$work/run"
tar -xzf "${sdists[0]}" -C "$work/unpacked"
source_dir=("$work"/unpacked/hulvo-*)
for f in LICENSE pyproject.toml CMakeLists.txt hulvo.pyi hulvo_tools/py.typed; do
  [[ -e "${source_dir[0]}/$f" ]] || { echo "sdist check: ${sdists[0]##*/} lacks $f" >&2; exit 1; }
done

# The README's first command, as a user runs it in the unpacked source: no
# extras, so the demo needs nothing beyond the package itself.
"$python" -m venv "$work/venv"
(cd "${source_dir[0]}" && PATH="$work/venv/bin:$PATH" && python3 -m pip install -q --disable-pip-version-check . \
  && python3 examples/quick_start.py >"$work/demo.txt") || { cat "$work/demo.txt" >&2 2>/dev/null; exit 1; }
grep -q "^after 10 steps: mean number present" "$work/demo.txt" || { cat "$work/demo.txt" >&2; exit 1; }

# The module the README's command built is the one tested; the requirements
# come from the sdist's own pyproject.toml.
(cd "${source_dir[0]}" && install_requirements "$work/venv/bin/python" test)
cp -r "${source_dir[0]}"/{tests,examples,README.md,CHANGELOG.md} "$work/run/"
cd "$work/run"
echo "sdist check: $("$work/venv/bin/python" --version), ${sdists[0]##*/}"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
