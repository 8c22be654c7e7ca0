#!/usr/bin/env bash
# Creates .venv (Python 3.11), installs the pinned platform, builds and installs quarn-core
# against that venv's torch. Safe to rerun: the build directory and ccache are reused.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3.11}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
. .venv/bin/activate
python -m pip install -q -r requirements.txt
if ! command -v ccache >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  (apt-get update -qq && apt-get install -y -qq ccache) >/dev/null 2>&1 || true
fi
python -m pip install -q --no-build-isolation --no-deps .
