#!/usr/bin/env bash
# Sets up, builds and runs the main program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZU_TESTS=OFF
exec "$root/build/release/sync/cli/zu-sync" "${@:-version}"
