#!/usr/bin/env bash
# Creates .venv (Python 3.11), installs the pinned platform, builds and installs quarn-core
# against that venv's torch. Installs nothing outside .venv. Safe to rerun: the build is
# skipped when nothing it is built from changed, and otherwise reuses the build directory,
# and ccache too when it is installed.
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
# The installed module, or nothing; found without importing it.
installed_module() {
  python -c 'import importlib.util as u; s = u.find_spec("quarn_core"); print(s.origin if s and s.origin else "")'
}
# The build is skipped while the installed module is newer than everything it is built
# from: the sources, the build files and the installed torch it links against.
module=$(installed_module)
torch_version=$(python -c 'import importlib.util as u, os; print(os.path.join(os.path.dirname(u.find_spec("torch").origin), "version.py"))')
if [ -n "$module" ] && [ -f "$module" ] && [ -z "$(find src CMakeLists.txt pyproject.toml requirements.txt "$torch_version" -newer "$module" -print -quit)" ]; then
  echo "setup: quarn-core is installed and up to date with its sources"
else
  if command -v ccache >/dev/null 2>&1; then cache="ccache"; else cache="no ccache"; fi
  if [ -d build ]; then
    echo "setup: rebuilding and installing quarn-core ($cache; only what changed is compiled again)"
  else
    echo "setup: building and installing quarn-core ($cache; the first build takes minutes)"
  fi
  started=$(mktemp)
  trap 'rm -f "$started"' EXIT
  python -m pip install -q --no-build-isolation --no-deps .
  # Dated from the build's start: a source changed while it compiled counts as newer next time.
  touch -r "$started" "$(installed_module)"
fi
echo "setup: done"
