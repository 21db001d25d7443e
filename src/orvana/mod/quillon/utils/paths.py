# Stand-in for the platform's paths module `orvana.mod.quillon.utils.paths`: the current user, users' directories, the work directory, data bundles.
"""Where the platform keeps things.

- `WORK_DIR`: the process's work directory, the one it started in.
- `USERS_DIR`: the root of the users' directories, one per user id beneath it; the
  environment variable ORVANA_USERS_DIR, else "users" in `WORK_DIR`.
- `User.user_id`: the process-wide current user; `get_user_path` and `get_user_id`
  answer for it. Until one is set, the current user is the logged-in platform user
  `USER_ID` (the environment variable ORVANA_USER_ID), whose id `get_user_id` answers as
  text.
- `backtest_path(["qlcore", "stock"])`: a data bundle location beneath the data root of
  the configuration ("data.path"), so ["qlcore", "stock"] is the stock stores' directory.

Nothing here creates a directory but `TempDir`, a scope in a fresh temporary directory.
"""
import os
import shutil
import tempfile

# The logged-in platform user's id; set by whoever logs the user in (tests set it directly).
USER_ID = os.environ.get("ORVANA_USER_ID", "")

WORK_DIR = os.getcwd()
USERS_DIR = os.environ.get("ORVANA_USERS_DIR") or os.path.join(WORK_DIR, "users")


class User(object):
    """The process's current user: `user_id`, None until a user is set."""

    user_id = None


def get_user_id():
    """The current user's id: `User.user_id` once set, else the platform user's, as text."""
    return User.user_id if User.user_id is not None else str(USER_ID)


def get_user_path(path=None):
    """`path` inside the current user's directory, or that directory itself."""
    user_id = get_user_id()
    if user_id in (None, ""):
        raise RuntimeError("no current user")
    user_dir = os.path.join(USERS_DIR, str(user_id))
    return os.path.join(user_dir, path) if path else user_dir


def backtest_path(parts):
    """The data bundle location of `parts` (texts) beneath the configured data root."""
    from orvana.mod.quillon import setting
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
