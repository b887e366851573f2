"""TgaError: what libtgaimage refused, as a Python exception."""

from __future__ import annotations

import enum


class Status(enum.IntEnum):
    """The C API's tgaimage_status, one code per reason."""

    OK = 0
    ARGUMENT = 1
    NO_MEMORY = 2
    OPEN = 3
    NOT_TGA = 4
    UNSUPPORTED = 5
    TRUNCATED = 6
    DAMAGED = 7
    LIMIT = 8
    STOPPED = 9
    CREATE = 10
    WRITE = 11
    SPOOL = 12
    FILTER = 13
    TOO_MANY_COLORS = 14
    ALPHA_NOT_HELD = 15
    ROWS_MISSING = 16


class TgaError(OSError):
    """A TGA file that cannot be read or written, in the library's words.

    ``status`` is a :class:`Status` (the C API's code), ``message`` its
    sentence ("image data end before the last row (34 of 64 rows read)"),
    ``filename`` the file when one was named, ``filter_call`` and
    ``filter_status`` the filter's call and status when its verdict is the
    cause (``"fltLoad"``, -7), ``rows_delivered`` the rows handed over
    before the failure, ``output_problem`` whether the output (not the input)
    is at fault.
    """

    def __init__(self, status, message, *, filter_call=None, filter_status=0,
                 rows_delivered=0, output_problem=False, filename=None):
        super().__init__(message)
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status
        self.message = message
        self.filter_call = filter_call
        self.filter_status = filter_status
        self.rows_delivered = rows_delivered
        self.output_problem = output_problem
        self.filename = filename

    def __str__(self):
        if self.filename is not None:
            return f"{self.filename}: {self.message}"
        return self.message

    def __repr__(self):
        return (f"TgaError({self.status!r}, {self.message!r}"
                + (f", filename={self.filename!r}" if self.filename is not None else "") + ")")

    def __reduce__(self):
        # Picklable, so that it travels from a Dask worker whole.
        return (_rebuild, (int(self.status), self.message, self.filter_call, self.filter_status,
                           self.rows_delivered, self.output_problem, self.filename))


def _rebuild(status, message, filter_call, filter_status, rows_delivered, output_problem,
             filename):
    return TgaError(status, message, filter_call=filter_call, filter_status=filter_status,
                    rows_delivered=rows_delivered, output_problem=output_problem,
                    filename=filename)
