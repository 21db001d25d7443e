# Stand-in for the outside path helpers `orvana.mod.quillon.utils.paths`: the current platform user.
import os

# The logged-in platform user's id; set by whoever logs the user in (tests set it directly).
USER_ID = os.environ.get("ORVANA_USER_ID", "")


def get_user_id():
    """The current platform user's id, as text."""
    return str(USER_ID)
