"""Prints the project's pinned runtime dependencies and those of the extras named on the
command line, one requirement a line, from pyproject.toml (the one place they are kept).

    python scripts/requirements.py test
"""
import os
import sys
import tomllib

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyproject.toml"), "rb") as handle:
    project = tomllib.load(handle)["project"]
requirements = list(project["dependencies"])
for extra in sys.argv[1:]:
    requirements += project["optional-dependencies"][extra]
print("\n".join(dict.fromkeys(requirements)))
