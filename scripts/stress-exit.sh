#!/usr/bin/env bash
# Random hostile programs against the compiled core: threads inside its
# methods, with arguments whose conversion sleeps, logs, waits, raises or
# calls back into the objects, while the main thread exits. Any crash, abort,
# allocator complaint, unplanned output or hang is a failure; the failing
# programs (source and stderr) go to build/stress-failures/ by default.
#
#   ./scripts/stress-exit.sh [--seed S] [--programs N] [--jobs J] [--timeout SECONDS]
#                            [--keep-failures DIR] [--core-dumps] [--only N] [--show N]
source "$(dirname "$0")/bootstrap.sh"
bootstrap
cd "$ROOT"

exec "$PY" tests/stress/exit_programs.py --keep-failures "$ROOT/build/stress-failures" "$@"
