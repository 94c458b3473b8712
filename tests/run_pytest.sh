#!/usr/bin/env bash
# The Python suite against the release module installed into python3 (or
# $PYTHON) with the test requirements: the wheel check's wheel when
# tests/run_all.sh has made one, otherwise built from the tree. The tests run
# from the tree, so its hulvo_tools, examples and README are the ones tested.
# Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/ci_env.sh
install_stage_packages pytest
python=${PYTHON:-python3}

install_release "$python" test
"$python" -m pytest -q tests "$@"
