#!/bin/sh
# Regenerates the committed tables in emu/runtime/generated from the real CUDA runtime:
# the export list and version script (union of the wheel's and the toolkit's libcudart)
# and the error string table. Run from anywhere; needs python3, nm, g++ and the libraries.
#   regenerate.sh [output-dir]    (default: emu/runtime/generated)
set -e
here=$(cd "$(dirname "$0")" && pwd)
emu=$(dirname "$here")
out=${1:-$emu/runtime/generated}
cuda=${CUDA_HOME:-/usr/local/cuda}
wheel_lib=$(python3 -c "import nvidia, os; print(os.path.join(nvidia.__path__[0], 'cu13/lib/libcudart.so.13'))" 2>/dev/null || true)
libs="$cuda/lib64/libcudart.so.13"
error_lib="$cuda/lib64/libcudart.so.13"
if [ -f "$wheel_lib" ]; then libs="$wheel_lib $libs"; error_lib="$wheel_lib"; fi
python3 "$here/gen_cudart_exports.py" --out "$out" \
  --cuda-include "$cuda/include" --internal-header "$emu/runtime/internal_entry_points.h" $libs
python3 "$here/gen_error_table.py" --out "$out" \
  --driver-types "$cuda/include/driver_types.h" --lib "$error_lib"
