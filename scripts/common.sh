# Shared set-up steps of the project's commands; sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
export MAX_JOBS="$JOBS"
export CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
export PATH="$CUDA_HOME/bin:$PATH"

log() { printf '[tesso_mla] %s\n' "$*" >&2; }

# Pinned Python dependencies (idempotent: pip skips what is already satisfied).
install_python_deps() {
  if ! python3 -c "import torch, cutlass_library, pytest, ninja" 2>/dev/null \
     || ! python3 - <<'PY' 2>/dev/null
import torch, sys
sys.exit(0 if torch.__version__.startswith("2.16.0") else 1)
PY
  then
    log "installing pinned Python dependencies"
    python3 -m pip install -q -r requirements.txt
  else
    python3 -m pip install -q -r requirements.txt >/dev/null
  fi
}

# True when a real CUDA GPU is usable (then nothing is emulated).
have_real_gpu() {
  python3 -c "import torch, sys; sys.exit(0 if torch.cuda.is_available() else 1)" 2>/dev/null
}

# The extension as shipped: sm_90a image only.
build_product() {
  log "building the library (product image: sm_90a, no PTX) into build/product"
  python3 setup.py -q build_ext --build-lib build/product --build-temp build/product-temp
}

# The emulated Hopper device: runtime stand-in and PTX engine.
build_emulator() {
  log "building the emulated Hopper device into build/emu"
  cmake -S emu -B build/emu -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/emu -j "$JOBS"
}

# The library for the emulated device: the same sm_90a image plus uncompressed compute_90a PTX, in place.
build_emulation_library() {
  log "building the library with embedded PTX (emulation build) into torch-ext/tesso_mla"
  TESSO_MLA_EMBED_PTX=1 python3 setup.py -q build_ext --inplace --build-temp build/emu-lib-temp
}

# Runs a command on the current device: a real GPU if present, else the emulated one.
on_device() {
  if have_real_gpu; then
    "$@"
  else
    "$ROOT/emu/scripts/emu-run" "$@"
  fi
}
