#!/bin/bash
# Builds Quorbit.exe, checks it as Windows will read it, and writes dist/: Quorbit.exe, README.md, SHA256SUMS.
set -euo pipefail
source "$(dirname "$0")/setup.sh"

need_build_tools
need_packages python3
build=$(build_preset windows-i686)
if ! python3 "$QUORBIT_ROOT/tests/release/check_pe.py" "$build/Quorbit.exe" >&2; then
    say "Quorbit.exe failed its checks; nothing packaged"
    exit 1
fi

dist=$QUORBIT_ROOT/dist
say "writing $dist"
rm -rf "$dist"
mkdir -p "$dist"
cp "$build/Quorbit.exe" "$QUORBIT_ROOT/README.md" "$dist/"
(cd "$dist" && sha256sum Quorbit.exe README.md >SHA256SUMS)
cat "$dist/SHA256SUMS"
