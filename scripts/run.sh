#!/usr/bin/env bash
# Installs what the Linux programs need, builds velon-companion and starts it in the foreground
# with the given arguments. What the install and the build say goes to standard error, so that
# standard output is the program's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" programs >&2
VELON_TESTS=OFF "$top/scripts/build.sh" linux velon-companion >&2
exec "$top/build/linux/apps/velon-companion/velon-companion" "$@"
