"""PyTorch on the emulated device. Run under emu/scripts/emu-run:

    emu/scripts/emu-run python -m pytest emu/tests/runtime/test_torch_on_emulator.py

Settings that the runtime reads once per process (device count, capability) are checked in
child processes started with the wanted environment.
"""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest
import torch

pytestmark = pytest.mark.skipif(
    "libcudart.so.13" not in os.environ.get("LD_PRELOAD", ""),
    reason="needs the emulated runtime: run under emu/scripts/emu-run",
)


def run_child(code, **env):
    """Runs code in a fresh interpreter with extra environment; returns its stdout."""
    full_env = dict(os.environ)
    full_env.update({k: str(v) for k, v in env.items()})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_device_is_an_emulated_h800():
    assert torch.cuda.is_available()
    assert torch.cuda.device_count() == 1
    props = torch.cuda.get_device_properties(0)
    assert props.name == "NVIDIA H800"
    assert (props.major, props.minor) == (9, 0)
    assert props.multi_processor_count == 132
    assert props.total_memory == 80 << 30
    assert props.L2_cache_size == 50 << 20
    assert torch.cuda.get_device_capability() == (9, 0)


@pytest.mark.parametrize("count,cc,sms", [(3, "9.0", 132), (2, "8.0", 108), (1, "10.0", 16)])
def test_environment_overrides_reach_torch(count, cc, sms):
    out = run_child("""
        import ctypes, torch
        n = ctypes.c_int(-1)
        # The symbol the process resolves globally must be the emulator's, not a real runtime's.
        status = ctypes.CDLL(None).cudaGetDeviceCount(ctypes.byref(n))
        p = torch.cuda.get_device_properties(torch.cuda.device_count() - 1)
        print(status, n.value, torch.cuda.device_count(), p.major, p.minor, p.multi_processor_count)
    """, HOPPER_EMU_DEVICE_COUNT=count, HOPPER_EMU_CC=cc, HOPPER_EMU_SM_COUNT=sms)
    major, minor = cc.split(".")
    assert out.split() == ["0", str(count), str(count), major, minor, str(sms)]


def test_device_selection_and_guards():
    out = run_child("""
        import torch
        torch.cuda.set_device(1)
        a = torch.empty(4, device="cuda")
        with torch.cuda.device(2):
            b = torch.empty(4, device="cuda")
            inner = torch.cuda.current_device()
        c = torch.arange(3.0).to("cuda:0")
        print(a.device, b.device, inner, torch.cuda.current_device(), c.device, c.cpu().tolist())
    """, HOPPER_EMU_DEVICE_COUNT=3)
    assert out.split() == ["cuda:1", "cuda:2", "2", "1", "cuda:0", "[0.0,", "1.0,", "2.0]"]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.int64, torch.uint8])
def test_copies_between_host_and_device(dtype):
    host = (torch.arange(1000) % 97).to(dtype)
    dev = host.cuda()
    assert dev.is_cuda and dev.dtype == dtype
    assert torch.equal(dev.cpu(), host)
    other = torch.empty_like(dev)
    other.copy_(dev)  # device to device
    assert torch.equal(other.to("cpu"), host)
    assert torch.equal(dev[100:200].cpu(), host[100:200])  # a view's storage offset
    assert torch.equal(dev.view(10, 100)[3].cpu(), host.view(10, 100)[3])
    assert torch.equal(dev.view(10, 100)[2:5].contiguous().cpu(), host.view(10, 100)[2:5])


def test_pinned_memory_and_non_blocking_copies():
    host = torch.arange(4096, dtype=torch.float32).pin_memory()
    assert host.is_pinned()
    dev = host.to("cuda", non_blocking=True)
    back = torch.empty_like(host).pin_memory()
    back.copy_(dev, non_blocking=True)
    torch.cuda.current_stream().synchronize()
    assert torch.equal(back, host)


def test_streams_and_events_order_copies():
    src = torch.arange(1 << 16, dtype=torch.float32).cuda()
    side = torch.cuda.Stream()
    done = torch.cuda.Event(enable_timing=True)
    start = torch.cuda.Event(enable_timing=True)
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        start.record()
        dst = torch.empty_like(src)
        dst.copy_(src)
        done.record()
    torch.cuda.current_stream().wait_event(done)
    out = dst.cpu()  # on the current stream, after the side stream's copy
    assert torch.equal(out, src.cpu())
    done.synchronize()
    assert done.query()
    assert start.elapsed_time(done) >= 0.0
    assert side.query()
    torch.cuda.synchronize()


def test_caching_allocator_accounting():
    torch.cuda.synchronize()
    torch.cuda.empty_cache()
    base = torch.cuda.memory_allocated()
    x = torch.empty(1000, dtype=torch.float32, device="cuda")  # 4000 bytes, rounded to 512
    assert torch.cuda.memory_allocated() - base == 4096
    y = torch.empty(3 << 20, dtype=torch.uint8, device="cuda")
    assert torch.cuda.memory_allocated() - base == 4096 + (3 << 20)
    assert torch.cuda.memory_reserved() >= torch.cuda.memory_allocated()
    del x, y
    assert torch.cuda.memory_allocated() == base
    free, total = torch.cuda.mem_get_info()
    assert total == 80 << 30 and 0 < free <= total


def test_torch_kernels_fail_cleanly_without_an_image():
    x = torch.arange(8.0).cuda()
    with pytest.raises(RuntimeError, match="no kernel image is available for execution on the device"):
        (x + 1).cpu()
    # A missing image is not a device fault: the device keeps working.
    torch.cuda.synchronize()
    assert torch.equal(x.cpu(), torch.arange(8.0))


@pytest.mark.parametrize("mode", ["global", "thread_local", "relaxed"])
def test_cuda_graph_of_copies_replays_after_refills(mode):
    src = torch.arange(4096, dtype=torch.float32).cuda()
    mid = torch.zeros(4096).cuda()
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph, capture_error_mode=mode):
        mid.copy_(src)
        out = torch.empty_like(src)  # from the graph's private pool
        out.copy_(mid)
    assert torch.equal(mid.cpu(), torch.zeros(4096)), "the captured copy ran at capture"
    for step in range(3):
        host = torch.arange(4096, dtype=torch.float32) * (step + 1)
        src.copy_(host)
        graph.replay()
        assert torch.equal(out.cpu(), host)
    del out, graph
    torch.cuda.synchronize()


def test_capture_refuses_a_synchronising_call():
    out = run_child("""
        import torch
        x = torch.arange(16.0).cuda()
        g = torch.cuda.CUDAGraph()
        try:
            with torch.cuda.graph(g):
                y = torch.empty_like(x)
                y.copy_(x)
                try:
                    torch.cuda.current_stream().synchronize()  # the capturing stream
                except RuntimeError as e:
                    print("refused:", "operation not permitted when stream is capturing" in str(e))
        except RuntimeError as e:
            print("capture ended:", "operation failed due to a previous error during capture" in str(e))
        torch.cuda.synchronize()
        print("device works:", torch.equal(x.cpu(), torch.arange(16.0)))
    """)
    assert out.splitlines() == ["refused: True", "capture ended: True", "device works: True"], out
