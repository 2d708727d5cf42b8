#!/usr/bin/env bash
# The main job: one decode step of the usual MLA shape on the current device (set-up included).
# Extra arguments go to scripts/decode_step.py.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_python_deps
export PYTHONPATH="$ROOT/torch-ext${PYTHONPATH:+:$PYTHONPATH}"
if have_real_gpu; then
  step build-library "building the library" \
    python3 setup.py build_ext --inplace --build-temp build/product-temp
  log "decode step on the GPU"
  python3 scripts/decode_step.py "$@"
else
  build_emulator
  build_emulation_library
  log "decode step on the emulated device"
  on_device python3 scripts/decode_step.py --emulated "$@"
fi
finish "done"
