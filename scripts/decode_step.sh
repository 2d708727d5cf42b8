#!/usr/bin/env bash
# The main job: one decode step of the usual MLA shape on the current device (set-up included).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_python_deps
export PYTHONPATH="$ROOT/torch-ext${PYTHONPATH:+:$PYTHONPATH}"
if have_real_gpu; then
  log "building the library"
  python3 setup.py -q build_ext --inplace --build-temp build/product-temp
  python3 scripts/decode_step.py "$@"
else
  build_emulator
  build_emulation_library
  on_device python3 scripts/decode_step.py --emulated "$@"
fi
