#!/usr/bin/env bash
# Installs what the Linux programs need, builds velon-companion and starts it in the foreground
# with the given arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" programs
VELON_TESTS=OFF "$top/scripts/build.sh" linux velon-companion
exec "$top/build/linux/apps/velon-companion/velon-companion" "$@"
