#!/usr/bin/env bash
# Memcheck of a representative session of the model types
# (tests/valgrind/representative.py) under Debian's interpreter (the version
# of tests/ci_env.sh), whose own start-up and shutdown run clean under
# valgrind. What the bare interpreter reports (python -c pass, and importing
# the standard modules the session uses) is generated into suppressions
# first, so every error left is the session's: any invalid read or write, use
# of uninitialised memory, bad free or definite leak fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/ci_env.sh
install_stage_packages valgrind
use_ccache

python=/usr/bin/python$debian_python
build=build/valgrind
# The release configuration, as users run it: its core is what the C++ stage
# compiled (the same flags, a build folder of the same depth), so ccache
# serves it and only the module's glue is compiled here. Memcheck names the
# functions of its traces from the symbol table.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$python" \
  -DHULVO_BUILD_MODULE=ON -DHULVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
  --num-callers=40)
export PYTHONMALLOC=malloc  # every object a block of its own, so memcheck sees each one

supp=$build/interpreter.supp
: >"$supp"
for bare in "pass" "import functools, gc, math, sys"; do
  "${memcheck[@]}" --gen-suppressions=all --log-file="$build/bare.log" "$python" -c "$bare"
  awk '/^\{/,/^\}/' "$build/bare.log" >>"$supp"
done
echo "$(grep -c '^{' "$supp" || true) suppressions from the bare interpreter"

log=$build/representative.log
status=0
PYTHONPATH="$PWD/$build" "${memcheck[@]}" --suppressions="$supp" --error-exitcode=99 --log-file="$log" \
  "$python" tests/valgrind/representative.py || status=$?
grep -E 'ERROR SUMMARY|definitely lost' "$log"
if ((status != 0)); then
  cat "$log" >&2
  exit "$status"
fi
