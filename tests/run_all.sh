#!/usr/bin/env bash
# Installs the test requirements and runs every test of hulvo: the Python
# suite against the installed module, the wheel, sdist and docs checks, then
# the C++ tests through CTest and the robustness runs. It installs Debian
# packages with apt-get: a contributors' command, for a development machine.
set -euo pipefail
cd "$(dirname "$0")/.."

source tests/ci_env.sh
install_packages libgtest-dev cmake ninja-build "libpython$debian_python-dev" "python$debian_python-dbg" \
  python3-pytest valgrind

python3 -m pip install -q ".[test]"
python3 -m pytest -q tests
bash tests/run_wheel_check.sh  # the same tests against a manylinux wheel in a fresh venv
bash tests/run_sdist_check.sh  # the sdist builds and passes its tests in a fresh venv
bash tests/run_docs.sh  # the docs site, built offline with warnings as errors, checked in Chromium

cmake -S . -B build/cpp-tests -G Ninja -DHULVO_BUILD_TESTS=ON -DHULVO_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure
bash tests/run_sanitized.sh  # every test again under AddressSanitizer and UndefinedBehaviorSanitizer
bash tests/run_fuzz.sh  # coverage-guided fuzzing of the core, about a minute per target
bash tests/run_refleaks.sh  # reference leaks, under Debian's debug interpreter
bash tests/run_valgrind.sh  # memcheck of a representative session
bash tests/run_clang.sh  # the module and the C++ tests built with Clang
