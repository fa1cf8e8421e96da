#!/usr/bin/env bash
# Builds and starts the system.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
exec "$root/build/bundle/Resources/tumbix-core" "$@"
