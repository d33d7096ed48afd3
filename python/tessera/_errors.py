"""The exceptions and warnings of the tessera package."""


class Error(Exception):
    """A call of the library failed.

    ``code`` is the library's message code (53 "Not a JPEG file: ...",
    42 "Empty input file", ...) and ``message`` its text, also ``str(error)``.
    """

    def __init__(self, message: str, code: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.code = code

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, code={self.code})"


class LimitError(Error):
    """The input exceeds a limit (pixels, memory or scans); raise the limit
    (``max_pixels=``, ``max_memory=``) to decode it anyway."""


class DataWarning(UserWarning):
    """Damaged data that still decoded (a datastream cut short, corrupt
    entropy-coded segments). ``strict=True`` raises :class:`Error` instead."""
