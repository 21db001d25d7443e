# Sourced by test.sh and demo.sh: creates the virtual environment $VENV (default ./.venv,
# with $PYTHON, default python3; e.g. PYTHON=python3.13 VENV=.venv-3.13) and
# installs orvana into it as an editable install with the extra named by $1. The build
# directory build/ is kept, so later installs and the first import after a source change
# rebuild only what changed, with every core of the machine.
#
# The dependencies are installed first, each in pip's own isolated build environment,
# so one that has no wheel for the interpreter builds from source with what it needs;
# orvana itself then builds without isolation, against the build tools of the venv,
# which the editable install's rebuilds on import also use.
VENV=${VENV:-.venv}
orvana_install() {
  local python=${PYTHON:-python3}
  [ -x "$VENV/bin/python" ] || "$python" -m venv "$VENV"
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN)}
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r scripts/build-requirements.txt
  "$VENV/bin/python" scripts/requirements.py "$1" > "$VENV/orvana-requirements.txt"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$VENV/orvana-requirements.txt"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation -e ".[$1]"
}
