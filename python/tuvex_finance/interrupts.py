"""Sections of bookkeeping that a Ctrl-C must not split.

Python delivers ``KeyboardInterrupt`` between any two bytecodes of the main
thread, so a change of several fields could stop half-way and leave the
model's records disagreeing with the core's graph. Inside
:func:`deferred_interrupts` a SIGINT is only noted; it is raised as soon as
the section ends, when everything agrees again. Long work (a computation,
a solve) never runs inside such a section: it stays interruptible, and the
records are arranged so that stopping it loses nothing.
"""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType


@contextmanager
def deferred_interrupts() -> Iterator[None]:
    """Hold back SIGINT for the ``with`` block, then deliver it."""
    if threading.current_thread() is not threading.main_thread() or signal.getsignal(signal.SIGINT) is None:
        # Signals only ever reach the main thread; a handler installed
        # outside Python could not be put back.
        yield
        return
    received: list[FrameType | None] = []

    def note(signum: int, frame: FrameType | None) -> None:
        received.append(frame)

    try:
        previous = signal.signal(signal.SIGINT, note)
    except ValueError:  # not the main interpreter
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if received:
            if callable(previous):
                previous(signal.SIGINT, received[0])
            elif previous == signal.SIG_DFL:
                raise KeyboardInterrupt
