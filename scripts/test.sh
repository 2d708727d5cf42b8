#!/usr/bin/env bash
# The test command: installs what it needs, builds everything and runs every test suite.
# Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_python_deps
build_product

test_step "$CTEST_SUMMARY" host-tests "host tests of the plan walk" bash -c "
  cmake -S tests/cpp -B build/host-tests -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  cmake --build build/host-tests -j $JOBS &&
  ctest --test-dir build/host-tests --output-on-failure"

runner=""
if ! have_real_gpu; then
  build_emulator
  test_step "$CTEST_SUMMARY" emulator-tests "emulator test suites" \
    ctest --test-dir build/emu --output-on-failure -j "$JOBS"
  runner="$ROOT/emu/scripts/emu-run"
fi

test_step "$CTEST_SUMMARY" kernel-tests \
  "kernel tests (layouts and split-KV arithmetic on the host, the launcher on the device)" bash -c "
  cmake -S tests/kernel -B build/kernel-tests -G Ninja -DCMAKE_BUILD_TYPE=Release $CMAKE_PYTHON -DDEVICE_RUNNER='$runner' &&
  cmake --build build/kernel-tests -j $JOBS &&
  ctest --test-dir build/kernel-tests --output-on-failure"
build_emulation_library

export PYTHONPATH="$ROOT/torch-ext${PYTHONPATH:+:$PYTHONPATH}"
export TESSO_MLA_PRODUCT_BUILD="$ROOT/build/product"
suites=(tests)
if ! have_real_gpu; then
  suites+=(emu/tests)  # PyTorch running on the emulated device
fi
test_step "$PYTEST_SUMMARY" library-tests \
  "library tests (pytest) on the $(have_real_gpu && echo 'real GPU' || echo 'emulated device')" \
  on_device python3 -m pytest -q -p no:cacheprovider "${suites[@]}" "$@"
finish "all test suites passed"
