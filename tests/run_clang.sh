#!/usr/bin/env bash
# Builds hulvo with Clang and runs the tests against that build once: the
# module, installed into a fresh virtual environment, under the whole Python
# suite, then the C++ tests through CTest. Everything else is built with GCC;
# this run keeps the code building, warning-free, and giving the same
# numbers with the other compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/ci_env.sh
install_stage_packages clang
# The module and the C++ tests compile the core with the same flags, in build
# folders of the same depth: the second build takes the core from the cache.
use_ccache

export CC=clang CXX=clang++
# Warnings are errors here: the build must stay clean with either compiler.
export CXXFLAGS="${CXXFLAGS:-} -Werror"
build=build/clang
rm -rf "$build" && mkdir -p "$build"

# The test requirements come from the interpreter's own site-packages when it
# has them; the module itself is the one built here.
python3 -m venv --system-site-packages "$build/venv"
venv_python=$PWD/$build/venv/bin/python
"$venv_python" -m pip install -q --disable-pip-version-check -C build-dir="$build/module" ".[test]"
grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++$' "$build/module/CMakeCache.txt" ||
  { echo "the module was not configured for Clang" >&2; exit 1; }
module=$("$venv_python" -c 'import hulvo; print(hulvo.__file__)')
[[ $module == "$PWD/$build/venv/"* ]] || { echo "imported $module instead of the Clang build" >&2; exit 1; }
exported=$(nm -D --defined-only "$module" | awk '{print $3}')
[[ $exported == PyInit_hulvo ]] || { echo "$module exports more than PyInit_hulvo: $exported" >&2; exit 1; }
echo "clang check: $(clang++ --version | head -1), $("$venv_python" --version)"
"$venv_python" -m pytest -q -p no:cacheprovider tests

cmake -S . -B "$build/cpp-tests" -G Ninja -DHULVO_BUILD_TESTS=ON -DHULVO_BUILD_MODULE=OFF \
  -DPython_EXECUTABLE="$venv_python" >/dev/null
cmake --build "$build/cpp-tests"
ctest --test-dir "$build/cpp-tests" --output-on-failure
