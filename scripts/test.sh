#!/usr/bin/env bash
# The test command: installs what it needs, builds everything and runs every test suite.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_python_deps
build_product

log "host tests of the plan walk"
cmake -S tests/cpp -B build/host-tests -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/host-tests -j "$JOBS"
ctest --test-dir build/host-tests --output-on-failure

if ! have_real_gpu; then
  build_emulator
  log "emulator test suites"
  ctest --test-dir build/emu --output-on-failure -j "$JOBS"
fi
build_emulation_library

log "library tests (pytest) on the $(have_real_gpu && echo 'real GPU' || echo 'emulated device')"
export PYTHONPATH="$ROOT/torch-ext${PYTHONPATH:+:$PYTHONPATH}"
export TESSO_MLA_PRODUCT_BUILD="$ROOT/build/product"
suites=(tests)
if ! have_real_gpu; then
  suites+=(emu/tests)  # PyTorch running on the emulated device
fi
on_device python3 -m pytest -q "${suites[@]}" "$@"
