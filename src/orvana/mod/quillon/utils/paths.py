# Stand-in for the outside path helpers `orvana.mod.quillon.utils.paths`: the current platform user and temporary work directories.
import os
import shutil
import tempfile

# The logged-in platform user's id; set by whoever logs the user in (tests set it directly).
USER_ID = os.environ.get("ORVANA_USER_ID", "")


def get_user_id():
    """The current platform user's id, as text."""
    return str(USER_ID)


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
