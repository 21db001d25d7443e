#!/usr/bin/env bash
# Installs orvana and its test dependencies into ./.venv and runs the tests.
#
# The install is editable with a kept build directory (build/), so a later run, or the
# first import after a source change, rebuilds only the modules that changed.
# Arguments are passed to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install.sh
orvana_install test
exec "$VENV/bin/python" -m pytest "$@"
