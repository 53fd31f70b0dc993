#!/usr/bin/env bash
# The dynamic symbol table defines the eight exports and nothing else (the
# engine build adds spindrel_start_with and spindrel_content), and the unreferenced kernels with
# their retention table survived the build.
#
#   check_exports.sh LIBRARY probe-only|engine
set -euo pipefail
lib=$1 build=${2:-probe-only}
want='spindrel_cancel
spindrel_free
spindrel_probe
spindrel_progress
spindrel_result
spindrel_start
spindrel_status
spindrel_version'
if [ "$build" = engine ]; then
  want=$(printf '%s\nspindrel_content\nspindrel_start_with\n' "$want" | sort)
fi
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$got" != "$want" ]; then
  echo "dynamic symbols differ from the eight exports:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
local_syms=$(nm -C "$lib")
for s in nv12_rotate90 nv12_rotate180 nv12_rotate270 _spindrel_keep; do
  if ! grep -q "[tTdDrR] $s\b" <<<"$local_syms"; then
    echo "missing from the built library: $s"
    exit 1
  fi
done
echo "exports: the eight$([ "$build" = engine ] && echo ", spindrel_start_with and spindrel_content"), kernels kept"
