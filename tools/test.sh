#!/usr/bin/env bash
# Sets up (tools/setup.sh), then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
. .venv/bin/activate
exec python -m pytest -q "$@"
