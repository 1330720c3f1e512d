#!/usr/bin/env bash
# The default number of parallel jobs for builds and tests: one per processor, but no more than
# one per 1.5 GiB of memory (a unity batch of the tests takes about 1 GiB to compile), and at
# least one.
set -euo pipefail
processors=$(nproc 2>/dev/null || echo 1)
memory_kib=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
by_memory=$((memory_kib * 2 / (3 * 1024 * 1024)))
jobs=$((processors < by_memory ? processors : by_memory))
echo $((jobs < 1 ? 1 : jobs))
