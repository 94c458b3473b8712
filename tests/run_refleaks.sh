#!/usr/bin/env bash
# Reference-leak hunt: builds hulvo against Debian's debug interpreter and runs
# the tests of conversions, properties, methods and their error paths, each
# repeated under tests/refleak_check.py (warm-up runs, then measured runs that
# must leave sys.gettotalrefcount() and sys.getallocatedblocks() flat).
# Needs Debian's pythonX.Y-dbg (the version of tests/ci_env.sh) and
# python3-pytest (Debian's pytest is pure Python and serves the debug
# interpreter as well).
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/ci_env.sh
install_stage_packages refleaks
use_ccache

python=/usr/bin/python$debian_python-dbg
build=build/refleaks
# Debian's pythonX.Yd headers are symlinks into pythonX.Y/; included as
# system headers they would pull in the release pyconfig.h (no Py_REF_DEBUG),
# and the module's reference counting would go uncounted. Plain -I keeps the
# debug configuration.
#
# Optimised, as the C++ of the long suites runs at -O0 at half the speed, and
# with assertions, the interpreter headers' own included.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O2" -DPython_EXECUTABLE="$python" \
  -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON -DHULVO_BUILD_MODULE=ON -DHULVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
module=$build/hulvo$suffix
[[ -f $module ]] || { echo "no $module: built for another interpreter?" >&2; exit 1; }
# A debug-configured module counts its own increments in _Py_RefTotal. grep
# reads all of nm's output: with -q it would stop at the match, and nm,
# killed by SIGPIPE, would fail the pipeline.
nm -D --undefined-only "$module" | grep ' _Py_RefTotal$' >/dev/null ||
  { echo "$module was compiled without Py_REF_DEBUG" >&2; exit 1; }

# The glue suites (tests/ci_env.sh). The reference suites need numpy, which
# the debug interpreter lacks; the property-based and flat-memory suites
# repeat the same calls at length.
#
# The walk of every allocation failure of every type checks its own memory
# with tracemalloc, twice; six debug runs of it would take most of the stage.
PYTHONPATH="$PWD/$build:$PWD/tests" "$python" -m pytest -q -p no:cacheprovider -p no:warnings \
  -p refleak_check "${glue_suites[@]}" \
  --deselect tests/test_allocation_failure.py::test_failure_paths_give_back_all_their_memory
