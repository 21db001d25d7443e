#!/usr/bin/env bash
# The main job: installs orvana into ./.venv, generates the sample market data into a
# fresh data root and runs the research example over it through the historical data
# source, then the research functions of orvana.mod.stock.studydesk; then it backtests the
# sample strategy (examples/ma_crossover.py) with the analyser and prints its summary and
# where the result pickle, the report and the plot are.
#
#   ./scripts/demo.sh [DIR]
#
# DIR (default: a new temporary directory) receives the data root (DIR/data), the
# backtest's outputs (DIR/backtest) and a home directory (DIR/home) whose
# ~/.qlcore/config.yml points "data.path" at the data root; your own configuration is
# not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install.sh
orvana_install sample

demo=${1:-$(mktemp -d "${TMPDIR:-/tmp}/orvana-demo.XXXXXX")}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
mkdir -p "$demo/home/.qlcore"
"$VENV/bin/python" - "$demo" <<'PY'
import os, sys, yaml
demo = sys.argv[1]
with open(os.path.join(demo, "home", ".qlcore", "config.yml"), "w", encoding="utf-8") as handle:
    yaml.safe_dump({"data": {"path": os.path.join(demo, "data")}}, handle)
PY
# The install above has just built every module: the scripts run against it as it is,
# without the editable install's rebuild step at each start (scripts/run_built.py).
run() { HOME="$demo/home" "$VENV/bin/python" scripts/run_built.py "$@"; }
run examples/make_sample_data.py --root "$demo/data"
run examples/research_example.py
run examples/research_calls.py
echo
run examples/backtest_example.py --out "$demo/backtest"
