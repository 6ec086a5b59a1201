#!/usr/bin/env bash
# The main job: sets everything up, then builds and runs the example model.
source "$(dirname "$0")/bootstrap.sh"
bootstrap
cd "$ROOT"
"$PY" examples/main_model.py
