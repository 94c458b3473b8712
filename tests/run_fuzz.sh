#!/usr/bin/env bash
# Builds the libFuzzer targets of the numeric core (x_fuzzer.cc beside what
# each drives) with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each for a bounded time from its committed seeds (x_fuzzer_seeds/).
# Any crash, sanitizer report, leak, slow input or mismatch fails the run; the
# input that caused it is kept in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_version=14
seconds=${HULVO_FUZZ_SECONDS:-60}

source tests/ci_env.sh
install_packages "clang-$clang_version" "libclang-rt-$clang_version-dev" cmake ninja-build

build=build/fuzz
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -UNDEBUG"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="clang++-$clang_version" \
  -DHULVO_BUILD_MODULE=OFF -DHULVO_BUILD_FUZZERS=ON -DHULVO_SANITIZE="$flags" >/dev/null
cmake --build "$build"

mapfile -t seed_dirs < <(find runtime pmf containers models -type d -name '*_fuzzer_seeds' | sort)
((${#seed_dirs[@]})) || { echo "no fuzzer seeds found" >&2; exit 1; }
artifacts=$build/artifacts
mkdir -p "$artifacts"
status=0
for seeds in "${seed_dirs[@]}"; do
  name=$(basename "$seeds" _seeds)
  # New inputs go to a scratch corpus; only the seeds are committed.
  corpus=$build/corpus/$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  echo "== $name: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/$name" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$corpus" "$seeds" 2>"$build/$name.log"; then
    tail -n 60 "$build/$name.log" >&2
    echo "$name failed; input kept in $artifacts" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
  fi
done
exit "$status"
