"""The errors velmora-png reports, each a line that says what went wrong."""


class FrameError(Exception):
    """A frame that cannot be read or written, or a request that cannot be
    carried out, explained in one line."""


class WorkerFailed(Exception):
    """A task whose worker died or could not be started, in one line; or the
    text of a task's error that could not be sent back from its worker."""
