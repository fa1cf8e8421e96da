#!/usr/bin/env bash
# Configures and builds everything into build/ (installing what is missing first).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUMBIX_WERROR=ON >/dev/null
cmake --build "$root/build"
