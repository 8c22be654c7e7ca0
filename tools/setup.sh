#!/usr/bin/env bash
# Creates .venv (Python 3.11), installs the pinned platform, builds and installs quarn-core
# against that venv's torch. Installs nothing outside .venv. Safe to rerun: the build
# directory is reused, and ccache too when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3.11}
if [ ! -x .venv/bin/python ]; then
  if ! command -v "$PYTHON" >/dev/null 2>&1; then
    echo "setup: $PYTHON not found; install Python 3.11 or set PYTHON=/path/to/python3.11" >&2
    exit 1
  fi
  echo "setup: creating .venv with $PYTHON"
  "$PYTHON" -m venv .venv
fi
. .venv/bin/activate
echo "setup: installing the pinned platform into .venv (torch, transformers, accelerate, build tools)"
python -m pip install -q -r requirements.txt
if command -v ccache >/dev/null 2>&1; then cache="ccache"; else cache="no ccache"; fi
echo "setup: building and installing quarn-core ($cache; the first build takes minutes, later ones rebuild only what changed)"
python -m pip install -q --no-build-isolation --no-deps .
echo "setup: done"
