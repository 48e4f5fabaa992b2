"""The one kind of error velmora-png reports: a line that says what went wrong."""


class FrameError(Exception):
    """A frame that cannot be read or written, or a request that cannot be
    carried out, explained in one line."""
