#!/usr/bin/env bash
# Checks that every C++ file in the tree follows .clang-format; with --fix, rewrites them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h' '*.c')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
    grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning):' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/needs formatting: /'
    echo "run scripts/check-format.sh --fix"
    exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
