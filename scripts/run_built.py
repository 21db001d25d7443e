"""Runs a Python script of the project against its editable install as it is built now:

    python scripts/run_built.py SCRIPT [ARGS...]

The editable install rebuilds what changed when a process first imports orvana (a build
and an install step, some tenths of a second even when nothing changed). A caller that
has just built the install, as scripts/demo.sh and the benchmarks do, runs its scripts
through this runner, which turns that step off for this one process and then runs SCRIPT
as the main program with ARGS.
"""
import runpy
import sys


def skip_rebuild():
    """Turn off the editable install's rebuild on first import, for this process."""
    for finder in sys.meta_path:
        if hasattr(finder, "rebuild_flag"):
            finder.rebuild_flag = False


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    skip_rebuild()
    script = sys.argv[1]
    sys.argv = sys.argv[1:]
    sys.path[0] = __import__("os").path.dirname(__import__("os").path.abspath(script))
    runpy.run_path(script, run_name="__main__")
