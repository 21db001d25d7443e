"""The crash sweep over every module, with its smaller table of odd values: no call may
kill, hang or blow up the interpreter. A finding names the call; run
`scripts/crash_sweep.py MODULE -v` to see it again with the interpreter's last words."""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Findings already known and being mended: (module, the call's start, kind).
PENDING = {
    # quadratic backtracking of the instrument code pattern on a long code without digits
    ("orvana.mod.stock.data.swiftfeed", "normalize_instryment", "hang"),
}


def pending(finding):
    callable_name = finding["call"].split("(")[0].rsplit(".", 1)[-1]
    return (finding["module"], callable_name, finding["kind"]) in PENDING


@pytest.mark.timeout(900)
def test_no_call_kills_hangs_or_blows_up_the_interpreter(tmp_path):
    report = tmp_path / "sweep.json"
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "crash_sweep.py"), "--quick", "--json",
                           str(report)], capture_output=True, text=True, cwd=str(tmp_path))
    assert report.exists(), proc.stderr[-3000:]
    result = json.loads(report.read_text())
    found = [f for f in result["findings"] if not pending(f)]
    assert not found, proc.stdout[-5000:]
    if result["findings"]:
        pytest.xfail("known: " + "; ".join(f["call"] for f in result["findings"]))
