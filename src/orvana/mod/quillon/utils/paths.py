# Stand-in for the platform's paths module `orvana.mod.quillon.utils.paths`: users' directories, the work directory, data bundles.
"""Where the platform keeps things.

- `WORK_DIR`: the process's work directory, the one it started in.
- `USERS_DIR`: the root of the users' directories, one per user id beneath it; the
  environment variable ORVANA_USERS_DIR, else "users" in `WORK_DIR`.
- `User.user_id`: the process-wide current user; `get_user_path` and `get_user_id`
  answer for it.
- `backtest_path(["qlcore", "stock"])`: a data bundle location beneath the data root of
  the configuration ("data.path"), so ["qlcore", "stock"] is the stock stores' directory.

Nothing here creates a directory but `TempDir`, a scope in a fresh temporary directory.
"""
import os
import shutil
import tempfile

from orvana.mod.quillon import setting

WORK_DIR = os.getcwd()
USERS_DIR = os.environ.get("ORVANA_USERS_DIR") or os.path.join(WORK_DIR, "users")


class User(object):
    """The process's current user: `user_id`, None until a user is set."""

    user_id = None


def get_user_id():
    return User.user_id


def get_user_path(path=None):
    """`path` inside the current user's directory, or that directory itself."""
    if User.user_id is None:
        raise RuntimeError("no current user")
    user_dir = os.path.join(USERS_DIR, str(User.user_id))
    return os.path.join(user_dir, path) if path else user_dir


def backtest_path(parts):
    """The data bundle location of `parts` (texts) beneath the configured data root."""
    return os.path.join(os.path.dirname(setting.INFO_PATH), *parts)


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
