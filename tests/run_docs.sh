#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with warnings as errors
# and, where the network can be cut off (unshare, as root), without it; then
# opens the built pages in headless Chromium (tests/test_docs_site.py).
# PYTHON picks the interpreter (default python3); it gets .[docs] installed
# (the wheel check's wheel when tests/run_all.sh has made one).
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/ci_env.sh
install_stage_packages docs
python=${PYTHON:-python3}

install_release "$python" docs

offline=()
if unshare --net true 2>/dev/null; then
  offline=(unshare --net)
else
  echo "docs: cannot cut off the network here (unshare --net); building with it" >&2
fi
rm -rf build/docs
start=$SECONDS
"${offline[@]}" "$python" -m sphinx -q -W --keep-going -b html docs build/docs/html
echo "docs: built build/docs/html in $((SECONDS - start)) s"
HULVO_DOCS_HTML="$PWD/build/docs/html" "$python" -m pytest -q -p no:cacheprovider tests/test_docs_site.py
