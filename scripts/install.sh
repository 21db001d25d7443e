# Sourced by test.sh and demo.sh: creates ./.venv (with $PYTHON, default python3) and
# installs orvana into it as an editable install with the extra named by $1. The build
# directory build/ is kept, so later installs and the first import after a source change
# rebuild only what changed, with every core of the machine.
orvana_install() {
  local python=${PYTHON:-python3}
  [ -x .venv/bin/python ] || "$python" -m venv .venv
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN)}
  .venv/bin/python -m pip install -q --disable-pip-version-check -r scripts/build-requirements.txt
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation -e ".[$1]"
}
