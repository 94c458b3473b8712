#!/usr/bin/env bash
# Checks what users install: builds a wheel, installs it with the test
# requirements into a fresh virtual environment, and runs the Python tests
# (and, through them, the examples, the README's code and the type stubs)
# there, from a copy of tests/, examples/ and README.md, so that nothing of
# the source tree is on the path.
# PYTHON picks the interpreter (default python3); arguments go to pytest, e.g.
#   PYTHON=python3.12 bash tests/run_wheel_check.sh -k examples
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m pip wheel -q --no-deps . -w "$work/wheel"
wheels=("$work"/wheel/hulvo-*.whl)
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "${wheels[0]}[test]"

cp -r tests examples README.md "$work/"
find "$work/tests" "$work/examples" -name __pycache__ -prune -exec rm -rf {} +
cd "$work"
echo "wheel check: $("$work/venv/bin/python" --version), ${wheels[0]##*/}"
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
