# Stand-in for the platform's paths module `orvana.mod.quillon.utils.paths`: user and work directories.
import os
import shutil
import tempfile


class TempDir(object):
    """A scope with a fresh temporary directory as the working directory; both are undone on leaving."""

    def __enter__(self):
        self._previous = os.getcwd()
        self.path = tempfile.mkdtemp(prefix="orvana-")
        os.chdir(self.path)
        return self.path

    def __exit__(self, exc_type, exc_value, traceback):
        os.chdir(self._previous)
        shutil.rmtree(self.path, ignore_errors=True)
        return False
