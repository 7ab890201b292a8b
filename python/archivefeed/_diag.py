"""The libraries' diagnostics, routed to the ``archivefeed`` logger.

The libraries print their diagnostics through one sink; on import this
package points it at a queue that the calls below drain into
``logging.getLogger("archivefeed")`` (level INFO), so that nothing lands on
the interpreter's standard output. The library threads never wait for the
interpreter: lines wait in the queue (at most 10000; older ones are dropped
and counted) until the next checkpoint of a call in this package.
"""

from __future__ import annotations

import logging

from . import _core

logger = logging.getLogger("archivefeed")


def flush() -> None:
    """Logs the diagnostics printed since the last flush."""
    lines, dropped = _core.drain_diagnostics()
    if dropped:
        logger.warning("%d library diagnostics were dropped (queue full)", dropped)
    for line in lines:
        logger.info("%s", line)


def route_to_logging(on: bool = True) -> None:
    """Sends the libraries' diagnostics to `logging` (True, the default on
    import) or back to standard output (False)."""
    if not on:
        flush()
    _core.route_diagnostics(bool(on))
