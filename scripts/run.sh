#!/usr/bin/env bash
# Builds and starts the Tumbix app, which starts its daemon from the bundle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
exec "$root/build/bundle/Tumbix" "$@"
