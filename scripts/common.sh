# Shared set-up steps of the project's commands; sourced, not run.
#
# Every step prints one line when it starts and one with its result and elapsed time; what the
# tools print goes to a log under build/logs/, whose path is shown when the step fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
export MAX_JOBS="$JOBS"
export CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
export PATH="$CUDA_HOME/bin:$PATH"
LOG_DIR="$ROOT/build/logs"
mkdir -p "$LOG_DIR"
COMMAND_START=$SECONDS
HEARTBEAT="${TESSO_MLA_HEARTBEAT:-30}"  # seconds between "still running" lines of a long step
# CMake projects use the Python on PATH (a virtual environment's), not one they find elsewhere.
CMAKE_PYTHON="-DPython3_EXECUTABLE=$(command -v python3)"

log() { printf '[tesso_mla] %s\n' "$*" >&2; }

elapsed() {
  local s=$1
  if ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# The last progress line a tool wrote to its log (ninja's [n/m], pytest's and ctest's counts).
progress_of() {
  grep -aoE '^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test +#[0-9]+|[0-9]+%\]$' "$1" 2>/dev/null | tail -n 1 |
    sed -E 's/ Test +#[0-9]+//; s/^ +//; s/%\]$/%/' || true
}

# step <log name> <description> <command...>: runs the command with its output in the log.
# On success prints the description, the summary the step's SUMMARY_PATTERN picks from the log
# (if any) and the elapsed time; on failure the end of the log and its path, then exits.
step() {
  local name=$1 what=$2
  shift 2
  local logfile="$LOG_DIR/$name.log" start=$SECONDS
  log "$what ..."
  "$@" >"$logfile" 2>&1 &
  local pid=$! next=$((SECONDS + HEARTBEAT)) status=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS >= next)); then
      local p
      p="$(progress_of "$logfile")"
      log "  ... still $what ($(elapsed $((SECONDS - start)))${p:+, at $p})"
      next=$((SECONDS + HEARTBEAT))
    fi
  done
  wait "$pid" || status=$?
  local took
  took="$(elapsed $((SECONDS - start)))"
  if ((status != 0)); then
    log "FAILED: $what (after $took, exit status $status). End of its log:"
    tail -n 40 "$logfile" | sed 's/^/    /' >&2
    log "full log: $logfile"
    exit "$status"
  fi
  local summary=""
  if [[ -n "${SUMMARY_PATTERN:-}" ]]; then
    summary="$(grep -aE "$SUMMARY_PATTERN" "$logfile" | tail -n 1 | sed -E 's/^[= ]+//; s/[= ]+$//' || true)"
  fi
  log "ok: $what${summary:+: $summary} ($took)"
}

# Test steps report the test runner's own summary line.
test_step() { SUMMARY_PATTERN="$1" step "${@:2}"; }
CTEST_SUMMARY='tests passed, [0-9]+ tests failed out of'
PYTEST_SUMMARY='[0-9]+ (passed|failed)'

finish() { log "$1 (total $(elapsed $((SECONDS - COMMAND_START))))"; }

# Pinned Python dependencies, into the Python on PATH (idempotent: pip skips what is satisfied).
install_python_deps() {
  step pip-install "installing the pinned Python packages (requirements.txt)" \
    python3 -m pip install --disable-pip-version-check -r requirements.txt
}

# True when a real CUDA GPU is usable (then nothing is emulated).
have_real_gpu() {
  python3 -c "import torch, sys; sys.exit(0 if torch.cuda.is_available() else 1)" 2>/dev/null
}

# The extension as shipped: sm_90a image only.
build_product() {
  step build-product "building the library (product image: sm_90a, no PTX) into build/product" \
    python3 setup.py build_ext --build-lib build/product --build-temp build/product-temp
}

# The emulated Hopper device: runtime stand-in and PTX engine.
build_emulator() {
  step build-emulator "building the emulated Hopper device into build/emu" \
    bash -c "cmake -S emu -B build/emu -G Ninja -DCMAKE_BUILD_TYPE=Release $CMAKE_PYTHON && cmake --build build/emu -j $JOBS"
}

# The library for the emulated device: the same sm_90a image plus uncompressed compute_90a PTX, in place.
build_emulation_library() {
  step build-emulation-library "building the library with embedded PTX (emulation build) into torch-ext/tesso_mla" \
    env TESSO_MLA_EMBED_PTX=1 python3 setup.py build_ext --inplace --build-temp build/emu-lib-temp
}

# Runs a command on the current device: a real GPU if present, else the emulated one.
on_device() {
  if have_real_gpu; then
    "$@"
  else
    "$ROOT/emu/scripts/emu-run" "$@"
  fi
}
