#!/usr/bin/env bash
# Builds everything with sanitizers into a tree of its own and runs every test under
# them: "asan" (address and undefined behaviour, with leak checking) into build-asan/,
# "tsan" (threads) into build-tsan/. Installs what is missing first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  asan) sanitize=address,undefined ;;
  tsan) sanitize=thread ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
tree="$root/build-$1"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUMBIX_WERROR=ON \
  -DTUMBIX_SANITIZE="$sanitize" >/dev/null
cmake --build "$tree"

# A finding ends the program with a failure, so the test that ran into it fails.
# Children started by the tests (the daemon, the app) inherit these settings.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"

# The end-to-end tests drive the whole app on X servers of their own, one with a window
# manager and a compositor, three grabbing the screen, one counting what the server holds
# for the app; they stay with the plain build of scripts/test.sh.
# TUMBIX_SANITIZE_JOBS sets how many tests run at once (default: one per CPU).
ctest --test-dir "$tree" --output-on-failure -j "${TUMBIX_SANITIZE_JOBS:-$(nproc)}" \
  -E '^(app_end_to_end|overlay_no_compositor_end_to_end|overlay_compositor_end_to_end|overlay_fallback_end_to_end|x_resources_end_to_end)$'
