#!/usr/bin/env bash
# Builds the C++ tests (GoogleTest, beside what each tests) of the release
# configuration into build/cpp-tests and runs them through CTest, with the
# layer and instruction-set checks among them. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/ci_env.sh
install_stage_packages cpp
use_ccache

build=build/cpp-tests
cmake -S . -B "$build" -G Ninja -DHULVO_BUILD_TESTS=ON -DHULVO_BUILD_MODULE=OFF >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure "$@"
