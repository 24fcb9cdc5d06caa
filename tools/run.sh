#!/usr/bin/env bash
# Sets up, builds both programs and starts zupass on the user's display; on a
# machine without any display it says so and runs the engine service in the
# foreground instead (Ctrl-C stops it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_TESTS=OFF
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec "$root/build/release/pass/desktop/shell/zupass" "$@"
fi
echo "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the engine service zu-sync serve instead of zupass" >&2
exec "$root/build/release/sync/cli/zu-sync" "${@:-serve}"
