#!/usr/bin/env bash
# Runs every check of hulvo, or the stages named:
#
#   bash tests/run_all.sh [STAGE...]
#
# Stages (each a script of its own, tests/run_<stage>.sh or as listed below):
#   wheel      the sdist, the manylinux wheel built from it, the Python suite in a fresh venv
#   docs       the docs site, built offline with warnings as errors, checked in Chromium
#   sanitized  every test again under AddressSanitizer and UndefinedBehaviorSanitizer
#   cpp        the C++ tests through CTest
#   fuzz       coverage-guided fuzzing of the core, two targets at a time
#   refleaks   reference leaks, under Debian's debug interpreter
#   valgrind   memcheck of a representative session
#   clang      the module and the C++ tests built with Clang
#
# It installs the Debian packages of every stage it runs in one apt round
# (tests/ci_env.sh lists them), and the test and docs requirements in one pip
# round; then each stage installs whatever else it needs. The release module
# is built once, as the wheel check's wheel (built from the sdist), which the
# docs stage installs; tests/run_pytest.sh runs the suite against it from the
# tree while developing, which the wheel check has already done in CI. A failed stage does not stop the others; the run ends with a table
# of the stages, passed or failed and seconds each, and fails if any failed.
#
# With two cores or more the stages run as two chains side by side, each
# stage's output in build/ci/logs/<stage>.log (and the end of it shown when
# it fails); on one, one after another, the output shown as it comes.
# HULVO_CI_CHAINS=1 or 2 chooses. Side by side pays on two cores already:
# most stages spend most of their time in one single-threaded test process.
#
# Every stage script runs alone as well, installs what it needs, and fails
# with a non-zero status. A new stage: its script, its Debian packages in
# tests/ci_env.sh, and its name in one of the chains below (the chains are
# balanced by the seconds the table shows).
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A script=(
  [wheel]=run_wheel_check.sh [docs]=run_docs.sh
  [sanitized]=run_sanitized.sh [cpp]=run_cpp.sh [fuzz]=run_fuzz.sh [refleaks]=run_refleaks.sh
  [valgrind]=run_valgrind.sh [clang]=run_clang.sh
)
# The docs stage installs the wheel into python3 and so comes after it; the
# sanitized stage, whose suite runs in python3 as well, comes after that, so
# that no install changes python3's site-packages under its tests.
chain_a=(wheel docs sanitized)
chain_b=(cpp fuzz refleaks valgrind clang)

if (($#)); then
  for stage in "$@"; do
    [[ -v script[$stage] ]] || { echo "run_all.sh: no stage $stage; stages: ${chain_a[*]} ${chain_b[*]}" >&2; exit 2; }
  done
  only() { local s w out=(); for s in "$@"; do for w in "${wanted[@]}"; do [[ $s == "$w" ]] && out+=("$s"); done; done; echo "${out[@]}"; }
  wanted=("$@")
  read -ra chain_a <<<"$(only "${chain_a[@]}")"
  read -ra chain_b <<<"$(only "${chain_b[@]}")"
fi
stages=("${chain_a[@]}" "${chain_b[@]}")

chains=${HULVO_CI_CHAINS:-}
[[ -n $chains ]] || { (($(nproc) >= 2)) && chains=2 || chains=1; }

ci=$PWD/build/ci
rm -rf "$ci" && mkdir -p "$ci/logs" "$ci/results" "$ci/wheel"
export HULVO_WHEEL_DIR=$ci/wheel

source tests/ci_env.sh
start=$SECONDS
echo "== setup: Debian packages of ${stages[*]}"
install_stage_packages "${stages[@]}" || { echo "run_all.sh: the Debian packages did not install" >&2; exit 1; }
# The stages that use python3's site-packages (the Clang stage's venv sees
# them too) find the requirements there before any of them runs.
for stage in "${stages[@]}"; do
  [[ $stage == @(docs|sanitized|clang) ]] || continue
  echo "== setup: the test and docs requirements"
  install_requirements python3 test docs || { echo "run_all.sh: the Python requirements did not install" >&2; exit 1; }
  break
done
if command -v ccache >/dev/null; then ccache --zero-stats >/dev/null; fi
echo "== setup: $((SECONDS - start)) s"

# run_stage STAGE: runs its script, its output into its log (and to the
# terminal when the stages run one after another), and records the outcome.
run_stage() {
  local stage=$1 log=$ci/logs/$1.log began=$SECONDS status=0
  echo "== $stage: started $(date -u +%H:%M:%S), load average $(cut -d' ' -f1 /proc/loadavg)"
  if ((chains == 1)); then
    bash "tests/${script[$stage]}" 2>&1 | tee "$log" || status=$?
  else
    bash "tests/${script[$stage]}" >"$log" 2>&1 </dev/null || status=$?
  fi
  local seconds=$((SECONDS - began))
  if ((status == 0)); then
    echo "pass $seconds" >"$ci/results/$stage"
    echo "== $stage: passed in $seconds s"
  else
    echo "fail $seconds" >"$ci/results/$stage"
    if ((chains != 1)); then
      echo "== $stage: the end of $log" >&2
      tail -n 150 "$log" >&2
      # A stage may run more after the failing part (the sanitized stage runs
      # CTest after pytest), so the lines that name a failure come last.
      echo "== $stage: the lines of $log that name a failure" >&2
      grep -a -E '^(FAILED|ERROR) |^E   |[0-9]+ (failed|errors?)\b|Fatal Python error|runtime error|AddressSanitizer|sanitizer reports|SUMMARY: |^==[0-9]+== ERROR|exit status|Killed' "$log" | tail -n 40 >&2
    fi
    echo "== $stage: FAILED (status $status) in $seconds s; log: $log" >&2
  fi
}

run_chain() {
  local stage
  for stage in "$@"; do run_stage "$stage"; done
}

if ((chains == 1)); then
  run_chain "${stages[@]}"
else
  run_chain "${chain_a[@]}" &
  run_chain "${chain_b[@]}" &
  wait
fi

failed=0
echo
echo "stage       result    seconds"
for stage in "${stages[@]}"; do
  read -r result seconds 2>/dev/null <"$ci/results/$stage" || { result=fail seconds=-; }
  [[ $result == pass ]] || failed=$((failed + 1))
  printf '%-10s  %-8s  %7s\n' "$stage" "$result" "$seconds"
done
printf '%-10s  %-8s  %7s\n' total "$( ((failed)) && echo "$failed failed" || echo pass)" "$((SECONDS - start))"
echo "on $(nproc) cores, $( ((chains > 1)) && echo "two chains side by side" || echo "one stage after another"), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
if command -v ccache >/dev/null; then
  echo "ccache: $(ccache --print-stats 2>/dev/null | awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit|cache_miss)$/ {s[$1] = $2}
    END {printf "%d hits, %d misses", s["direct_cache_hit"] + s["preprocessed_cache_hit"], s["cache_miss"]}')"
fi
((failed == 0))
