#!/usr/bin/env bash
# Set up, then run the demonstration.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
.venv/bin/python scripts/demo.py
