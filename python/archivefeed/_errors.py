"""Exceptions of archivefeed: each carries the system's own code and text."""

from __future__ import annotations

import dataclasses
from typing import Dict, List, Optional, Sequence

# Texts of the request check's codes (the library's check prints none).
_CHECK_TEXTS = {
    -1: "the request or its configuration file could not be read",
    -2: "no start time, run range or file given",
    -3: "no experiment given",
    -5: "bad request type",
    -6: "bad communication mode",
    -7: "the start time is not of the form YYYY-MM-DDTHH:MM:SS",
    -8: "the stop time is not of the form YYYY-MM-DDTHH:MM:SS",
    -9: "the first run is after the last run (or the request has no id)",
    -10: "the start time is not before the stop time",
}

# Texts of the stream transport's codes, which end a stream that broke.
_TRANSPORT_TEXTS = {
    2: "cannot connect",
    4: "no link",
    6: "connection lost",
    7: "bad frame length",
    8: "unknown frame kind",
    9: "no memory for a frame",
    10: "socket failure",
}

# What the request builder says when its check refuses the request.
VALIDATE_FAILED = "Validate request failed, check the request parameters"

# Result code of a negotiation that found every server busy.
CON_ERR_BUSY = 13


def check_text(code: int) -> str:
    """The meaning of a request check code."""
    if code in _CHECK_TEXTS:
        return _CHECK_TEXTS[code]
    return "the configuration file has XML errors" if code > 0 else "unknown check failure"


def transport_text(code: int) -> str:
    """The meaning of a stream transport code."""
    return _TRANSPORT_TEXTS.get(code, "transport failure")


class ArchiveFeedError(Exception):
    """Base of every archivefeed error.

    Attributes
    ----------
    code : int
        The system's code (request check, negotiation result or stream end
        status, depending on the subclass).
    text : str
        The system's text for `code`.
    """

    def __init__(self, message: str, code: int, text: str) -> None:
        super().__init__(message)
        self.code = code
        self.text = text

    def __reduce__(self):
        # Pickled without its constructor, whose arguments differ from class
        # to class: the message and every attribute travel as they are, so
        # that an error raised in a worker process reaches the caller whole.
        return (_rebuild_error, (type(self), self.args, self.__dict__))


def _rebuild_error(cls: type, args: tuple, state: dict) -> "ArchiveFeedError":
    err = cls.__new__(cls)
    err.args = args
    err.__dict__.update(state)
    return err


class RequestCheckError(ArchiveFeedError):
    """The request failed the library's check before any server was asked.

    Attributes
    ----------
    code : int
        The check's code (negative, or positive for XML errors of a
        configuration file).
    text : str
        What the code means.
    reason : str
        The request builder's own text ("Validate request failed, ...").
    """

    def __init__(self, code: int, reason: str) -> None:
        text = check_text(code)
        super().__init__(f"request check failed: code {code} ({text})", code, text)
        self.reason = reason


@dataclasses.dataclass(frozen=True)
class Attempt:
    """One server tried during a negotiation, and how it went."""

    server: str
    code: int
    reason: str


def _tried(attempts: Sequence[Attempt]) -> str:
    """The servers tried, for a message: each distinct outcome once, in the
    order it first came, with how often it came. A list of busy servers is
    asked round after round, and one line per answer buried the message;
    `attempts` keeps every answer in order."""
    counts: Dict[Attempt, int] = {}
    for a in attempts:
        counts[a] = counts.get(a, 0) + 1
    return "; ".join(
        f"{a.server}: {a.code} {a.reason!r}" + (f" ({n} times)" if n > 1 else "")
        for a, n in counts.items()
    ) or "none"


class NegotiationError(ArchiveFeedError):
    """No server of the list accepted the request.

    Attributes
    ----------
    code : int
        The negotiation's result code.
    text : str
        The request builder's text for it (``get_error``).
    server_text : str
        The last server's own text (its reply's reason), may be empty.
    attempts : list of Attempt
        Every server tried, in order, with its result code and text.
    servers : str
        The server list that was used.
    """

    def __init__(
        self, code: int, text: str, server_text: str, attempts: Sequence[Attempt], servers: str
    ) -> None:
        tried = _tried(attempts)
        msg = f"negotiation failed: result {code} ({text})"
        if server_text:
            msg += f", server said: {server_text}"
        msg += f" [servers tried: {tried}]"
        super().__init__(msg, code, text)
        self.server_text = server_text
        self.attempts: List[Attempt] = list(attempts)
        self.servers = servers


class ServerBusyError(NegotiationError):
    """Every server asked answered "BUSY" (result code 13)."""


class StreamError(ArchiveFeedError):
    """The stream ended with a status other than the end of data.

    Attributes
    ----------
    code : int
        The end status: negative from the server's end marker, positive for
        a transport failure (the stream broke).
    text : str
        The system's text for the status.
    records : int
        Records received before the end.
    """

    def __init__(self, code: int, text: str, records: int = 0, message: Optional[str] = None) -> None:
        if message is None:
            if code > 0:
                message = f"the stream broke (status {code}: {text}) after {records} records"
            else:
                message = f"the server ended the data with status {code} ({text})"
        super().__init__(message, code, text)
        self.records = records
