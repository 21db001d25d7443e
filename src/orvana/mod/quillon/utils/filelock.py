# Stand-in for the outside module `orvana.mod.quillon.utils.filelock`: an advisory lock held on a file.
import fcntl
import os


class FileLock(object):
    """Holds an advisory lock on `path` while entered: shared with `share`, else exclusive.

    The lock file is created when missing (its directory is not) and left in place on
    release. Shared holders exclude exclusive ones; an exclusive holder excludes all
    others, in this process and in others. Leaving never reports an error as handled.
    """

    def __init__(self, path, share=False):
        self.path = path
        self.share = share
        self._fd = None

    def __enter__(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        fd, self._fd = self._fd, None
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)
        return False
