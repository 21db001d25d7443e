"""The crash sweep over every module, with its smaller table of odd values: no call may
kill, hang or blow up the interpreter. A finding names the call; run
`scripts/crash_sweep.py MODULE -v` to see it again with the interpreter's last words."""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.timeout(900)
def test_no_call_kills_hangs_or_blows_up_the_interpreter(tmp_path):
    report = tmp_path / "sweep.json"
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "crash_sweep.py"), "--quick", "--json",
                           str(report)], capture_output=True, text=True, cwd=str(tmp_path))
    assert report.exists(), proc.stderr[-3000:]
    result = json.loads(report.read_text())
    assert not result["findings"], proc.stdout[-5000:]
