# Sourced by the CI scripts: the Debian interpreter they build against (the
# next upgrade is this one line), the Debian packages of each stage, and the
# installers they share.
debian_python=3.11

# The Debian packages each stage needs (tests/run_all.sh installs those of
# every stage it runs in one round; a stage run alone installs its own). A
# new stage adds its line here.
declare -A stage_packages=(
  [pytest]="cmake ninja-build"
  [wheel]="cmake ninja-build"
  [docs]="chromium cmake ninja-build"
  [cpp]="libgtest-dev cmake ninja-build ccache libpython$debian_python-dev"
  [sanitized]="libgtest-dev cmake ninja-build ccache libpython$debian_python-dev"
  [fuzz]="clang-14 libclang-rt-14-dev cmake ninja-build ccache"
  [refleaks]="python$debian_python-dbg python3-pytest cmake ninja-build ccache"
  [valgrind]="valgrind python$debian_python libpython$debian_python-dev cmake ninja-build ccache"
  [clang]="clang libgtest-dev cmake ninja-build ccache libpython$debian_python-dev"
)

# The suites that exercise the module's conversions, setters, getters and
# error paths: the refleak stage repeats them under the debug interpreter,
# and the sanitized stage runs them with every Python object a malloc block
# of its own, so that AddressSanitizer sees each one.
glue_suites=(tests/test_module.py tests/test_station.py tests/test_network.py tests/test_bad_inputs.py
  tests/test_allocation_failure.py tests/test_exact_multiserver.py tests/test_exact_waiting_room.py
  tests/test_simulate_block.py tests/test_pickling.py
  tests/test_argument_notes.py tests/test_self_description.py
  tests/test_exact_network.py)

# install_packages NAME...: installs those not installed yet.
install_packages() {
  local missing=() p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  # Waiting for the lock lets two stages of a run install side by side.
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
}

# install_stage_packages STAGE...: the Debian packages of those stages.
install_stage_packages() {
  local stage packages=()
  for stage in "$@"; do
    [[ -v stage_packages[$stage] ]] || { echo "ci_env.sh: no packages listed for stage $stage" >&2; return 1; }
    read -ra more <<<"${stage_packages[$stage]}"
    packages+=("${more[@]}")
  done
  install_packages "${packages[@]}"
}

# install_requirements PYTHON EXTRA...: the requirements of those extras of
# pyproject.toml (in the current directory), without hulvo itself, so that a
# stage that builds the module its own way does not build the release one too.
install_requirements() {
  local python=$1
  shift
  local requirements
  requirements=$("$python" - "$@" <<'EOF'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    extras = tomllib.load(f)["project"]["optional-dependencies"]
print("\n".join(dict.fromkeys(r for extra in sys.argv[1:] for r in extras[extra])))
EOF
  )
  "$python" -m pip install -q --disable-pip-version-check -r /dev/stdin <<<"$requirements"
}

# install_release PYTHON EXTRA: hulvo's release build with the requirements of
# EXTRA. tests/run_all.sh builds the release module once, as the wheel check's
# manylinux wheel, and hands it to the later stages in $HULVO_WHEEL_DIR; a
# stage run alone, or after a failed wheel check, builds it from the tree.
install_release() {
  local python=$1 extra=$2 wheels=()
  [[ -n ${HULVO_WHEEL_DIR:-} ]] && wheels=("$HULVO_WHEEL_DIR"/hulvo-*.whl)
  if [[ ${#wheels[@]} -eq 1 && -f ${wheels[0]} ]]; then
    echo "installing ${wheels[0]##*/}, the wheel check's wheel"
    "$python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "${wheels[0]}"
    "$python" -m pip install -q --disable-pip-version-check "${wheels[0]}[$extra]"
  else
    "$python" -m pip install -q --disable-pip-version-check ".[$extra]"
  fi
}

# use_ccache: CMake (and the builds pip drives through it) compiles through
# ccache, with paths under the tree made relative, so that a second build of
# the same sources with the same flags, in another build folder of the same
# depth or in a later run, is taken from the cache.
use_ccache() {
  command -v ccache >/dev/null || return 0
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD
}
