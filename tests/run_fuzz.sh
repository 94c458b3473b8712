#!/usr/bin/env bash
# Builds the libFuzzer targets of the numeric core (x_fuzz_test.cc beside what
# each drives) with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each for a bounded time from its committed seeds (x_fuzz_test_seeds/),
# HULVO_FUZZ_JOBS (default 2) targets at a time, each for its full time. Any
# crash, sanitizer report, leak, slow input or mismatch fails the run; the
# input that caused it is kept in build/fuzz/artifacts.
#
# The targets are found by their seed folders: a new target is its
# x_fuzz_test.cc, its hulvo_fuzzer line in the folder's CMakeLists.txt and its
# x_fuzz_test_seeds/ folder; a target built without seeds fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_version=14
seconds=${HULVO_FUZZ_SECONDS:-60}
jobs=${HULVO_FUZZ_JOBS:-2}

source tests/ci_env.sh
install_stage_packages fuzz
use_ccache

build=build/fuzz
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -UNDEBUG"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="clang++-$clang_version" \
  -DHULVO_BUILD_MODULE=OFF -DHULVO_BUILD_FUZZERS=ON -DHULVO_SANITIZE="$flags" >/dev/null
cmake --build "$build"

mapfile -t seed_dirs < <(find runtime pmf containers models -type d -name '*_fuzz_test_seeds' | sort)
((${#seed_dirs[@]})) || { echo "no fuzzer seeds found" >&2; exit 1; }
status=0
for built in "$build"/*_fuzz_test; do
  [[ -f $built && -x $built ]] || continue
  name=$(basename "$built")
  printf '%s\n' "${seed_dirs[@]}" | grep -q "/${name}_seeds$" ||
    { echo "$name has no ${name}_seeds folder beside its source" >&2; status=1; }
done
artifacts=$build/artifacts
rm -rf "$artifacts" "$build/outcomes" && mkdir -p "$artifacts" "$build/outcomes"

# fuzz SEEDS: runs that target for its time, its outcome into build/fuzz/outcomes.
fuzz() {
  local seeds=$1 name
  name=$(basename "$seeds" _seeds)
  # New inputs go to a scratch corpus; only the seeds are committed.
  local corpus=$build/corpus/$name
  rm -rf "$corpus" && mkdir -p "$corpus"
  echo "== $name: ${seconds}s"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/$name" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$corpus" "$seeds" 2>"$build/$name.log"; then
    echo "== $name: $(grep -E '^stat::number_of_executed_units' "$build/$name.log" || echo 'no stats')"
    touch "$build/outcomes/$name.passed"
  else
    { tail -n 60 "$build/$name.log"; echo "$name failed; input kept in $artifacts"; } >&2
  fi
}

for seeds in "${seed_dirs[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz "$seeds" &
done
wait
for seeds in "${seed_dirs[@]}"; do
  name=$(basename "$seeds" _seeds)
  [[ -f $build/outcomes/$name.passed ]] || status=1
done
exit "$status"
