#!/usr/bin/env bash
# Builds hulvo with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test against that build: the whole Python suite in an interpreter that
# preloads the sanitizer runtimes, then the C++ tests. Any sanitizer report
# fails the run, also one that a test process swallowed: reports go to files,
# and an empty report directory is part of passing.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/ci_env.sh
install_stage_packages sanitized
install_requirements python3 test  # the suite's; the module is the one built here
use_ccache

build=build/sanitized
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-wrapv -fno-omit-frame-pointer -UNDEBUG"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHULVO_SANITIZE="$flags" \
  -DHULVO_BUILD_MODULE=ON -DHULVO_BUILD_TESTS=ON >/dev/null
cmake --build "$build"

# Every compile line carries the flags, and nothing after them turns wrapping
# overflow or NDEBUG back on.
ninja -C "$build" -t commands | grep -E ' -c [^ ]+\.cc$' | while read -r line; do
  tail=${line##*-fno-wrapv}
  if [[ $line != *"$flags"* || $tail == *-fwrapv* || $tail == *-DNDEBUG* ]]; then
    echo "sanitizer flags missing or undone: $line" >&2
    exit 1
  fi
done

python=$(python3 -c 'import sys; print(sys.executable)')  # not a shell shim: the preload is for Python alone
reports=$PWD/$build/reports
rm -rf "$reports" && mkdir -p "$reports"
sanitized_env=(
  env
  "LD_PRELOAD=$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$reports/asan"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  "PYTHONPATH=$PWD/$build"
)

where=$("${sanitized_env[@]}" "$python" -c 'import hulvo; print(hulvo.__file__)')
[[ $where == "$PWD/$build/"* ]] || { echo "imported $where instead of the sanitized build" >&2; exit 1; }

status=0
# --capture=sys: a report the runtime writes to stderr as it stops the process
# would otherwise go down with pytest's captured file descriptor.
pytest=("$python" -m pytest -q -p no:cacheprovider --capture=sys)
# The module's own memory (its arenas and scratch come from malloc) is checked
# whichever allocator Python uses. The glue suites (tests/ci_env.sh) run with
# every Python object a malloc block of its own as well, so that a wrong
# write to an object the glue makes or fills is caught; the rest of the
# suite, mostly Python at length (the toolkit, property-based runs, reference
# chains), keeps Python's own allocator, which runs it twice as fast.
"${sanitized_env[@]}" PYTHONMALLOC=malloc "${pytest[@]}" "${glue_suites[@]}" || { status=$?; echo "pytest (glue suites): exit status $status" >&2; }
"${sanitized_env[@]}" "${pytest[@]}" tests "${glue_suites[@]/#/--ignore=}" || { status=$?; echo "pytest: exit status $status" >&2; }
"${sanitized_env[@]}" ctest --test-dir "$build" --output-on-failure || { status=$?; echo "ctest: exit status $status" >&2; }

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
exit "$status"
