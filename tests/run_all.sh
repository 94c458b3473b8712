#!/usr/bin/env bash
# Installs the test requirements and runs every test of hulvo: the Python
# suite against the installed module, then the C++ tests through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libgtest-dev cmake ninja-build)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q ".[test]"
python3 -m pytest -q tests

cmake -S . -B build/cpp-tests -G Ninja -DHULVO_BUILD_TESTS=ON -DHULVO_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure
