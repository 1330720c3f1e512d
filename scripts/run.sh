#!/usr/bin/env bash
# Installs what is missing, builds the Linux programs and starts velon-companion in the
# foreground with the given arguments.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" linux velon-companion
exec "$top/build/linux/apps/velon-companion/velon-companion" "$@"
