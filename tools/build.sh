#!/usr/bin/env bash
# tools/build.sh <build dir> [cmake options...]: configures (once) and builds.
#   ZU_JOBS=N  build with N jobs (default: the number of cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "${ZU_JOBS:-$(nproc)}"
