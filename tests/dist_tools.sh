# Sourced by the wheel and sdist checks: tests/ci_env.sh, a scratch
# directory, removed on exit, and a venv of its own for the build tools named
# as arguments ($work/tools), away from the venv under test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source tests/ci_env.sh
python=${PYTHON:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install -q --disable-pip-version-check "$@"
