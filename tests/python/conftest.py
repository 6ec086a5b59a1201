"""Settings for every test of the package."""

from __future__ import annotations

import signal

# A shell that starts the test run in the background (`cmd &` without job
# control) hands it SIGINT ignored, and every child process inherits that:
# the Ctrl-C tests' children would then never see their interrupt. A handler
# of our own is reset to the default in each child, whose interpreter then
# raises KeyboardInterrupt as in a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
