#!/bin/sh
# The committed generated tables must be what the generators produce from the real runtime
# libraries they were made from (the toolkit's and PyTorch's wheel copy); skipped (exit 77)
# when either library or nm is absent.
set -e
here=$(cd "$(dirname "$0")" && pwd)
emu=$(dirname "$(dirname "$here")")
cuda=${CUDA_HOME:-/usr/local/cuda}
wheel_lib=$(python3 -c "import nvidia, os; print(os.path.join(nvidia.__path__[0], 'cu13/lib/libcudart.so.13'))" 2>/dev/null || true)
if [ ! -f "$cuda/lib64/libcudart.so.13" ] || [ ! -f "$wheel_lib" ] || ! command -v nm >/dev/null; then
  echo "the real runtime libraries or nm are missing: nothing to compare"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$emu/tools/regenerate.sh" "$tmp" >/dev/null
for f in cudart_exports.txt cudart.map cudart_default_entry_points.cpp error_table.inc error_unknown.inc; do
  if ! diff -u "$emu/runtime/generated/$f" "$tmp/$f"; then
    echo "emu/runtime/generated/$f is stale: run emu/tools/regenerate.sh" >&2
    exit 1
  fi
done
echo "generated tables are current"
