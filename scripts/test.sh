#!/usr/bin/env bash
# Installs orvana and its test dependencies into ./.venv and runs the tests.
#
# The install is editable with a kept build directory (build/), so a later run, or the
# first import after a source change, rebuilds only the modules that changed.
# Arguments are passed to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check -r scripts/build-requirements.txt
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation -e ".[test]"
exec .venv/bin/python -m pytest "$@"
