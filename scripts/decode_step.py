"""One decode step of the usual MLA shape: 128 query heads, one KV head, 576/512 head sizes, 64-token pages.

On a real GPU it times the standard grid with CUDA events. On the emulated device (--emulated) it times a
reduced grid (--full: the standard grid) with the same CUDA events, which there read the emulator's modeled
H800 clock, then runs a small case and compares it with a float32 host reference. Each timed call
starts with a cold L2.
"""
import argparse
import ctypes
import math
import os
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import tesso_mla  # noqa: E402
from mla_reference import HEAD_SIZE, HEAD_SIZE_V, make_case, reference  # noqa: E402


STANDARD_GRID = [(batch, seqlen, heads, query_len)
                 for batch in (64, 128) for seqlen in (1024, 4096) for heads in (16, 32, 64, 128) for query_len in (1, 2)]
# An imbalanced batch: one sequence ten times longer than the other five, several query tokens.
# Key lengths are given per sequence; its cost is set by how the long sequence is split across SMs.
IMBALANCED = (6, (20480,) + (2048,) * 5, 64, 4)
STANDARD_GRID.append(IMBALANCED)
# On the emulated device by default: the smallest batch and key length of the standard grid at
# the usual 128 heads, one and two query tokens, a half-size batch and the imbalanced batch.
REDUCED_GRID = [(64, 1024, 128, 1), (64, 1024, 128, 2), (32, 1024, 128, 1), IMBALANCED]
DENSE_BF16_FLOP_PER_CLOCK_PER_SM = 4096
DRAM_BYTES_PER_SECOND = 3.35e12


def key_lengths(batch, seqlen):
    """Per-sequence key lengths: seqlen is one length for the whole batch or a tuple of them."""
    lengths = list(seqlen) if isinstance(seqlen, tuple) else [seqlen] * batch
    assert len(lengths) == batch
    return lengths


def paged_inputs(batch, seqlen, query_len, heads, dtype, device):
    # Made on the host and copied: the emulated device runs only this library's kernels.
    lengths = key_lengths(batch, seqlen)
    pages = math.ceil(max(lengths) / 64)
    gen = torch.Generator().manual_seed(batch * 131 + sum(lengths) + heads * 7 + query_len)
    kcache = torch.randn(batch * pages, 64, 1, HEAD_SIZE, generator=gen).to(dtype)
    block_table = torch.randperm(batch * pages, generator=gen, dtype=torch.int32).view(batch, pages)
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    q = torch.randn(batch, query_len, heads, HEAD_SIZE, generator=gen).to(dtype)
    return tuple(t.to(device) for t in (q, kcache, block_table, seqlens))


def device_clock_hz():
    """The SM clock the device reports (cudaDevAttrClockRate)."""
    try:
        lib = ctypes.CDLL("libcudart.so.13")
        value = ctypes.c_int()
        if lib.cudaDeviceGetAttribute(ctypes.byref(value), 13, torch.cuda.current_device()) == 0:
            return value.value * 1e3
    except OSError:
        pass
    return 1.83e9


def tensor_peak_flops():
    sms = torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    return DENSE_BF16_FLOP_PER_CLOCK_PER_SM * sms * device_clock_hz()


def time_grid(grid, warmup, iters, label):
    peak = tensor_peak_flops()
    l2_bytes = torch.cuda.get_device_properties(torch.cuda.current_device()).L2_cache_size
    flush = torch.empty(2 * l2_bytes, dtype=torch.uint8, device="cuda")
    print(f"{label}: roofline = max(bytes / {DRAM_BYTES_PER_SECOND / 1e12:.2f} TB/s, FLOPs / "
          f"{peak / 1e12:.0f} TFLOPS)")
    print(f"{'batch':>5} {'seqlen':>11} {'heads':>5} {'q_len':>5} {'us':>9} {'GB/s':>8} {'TFLOPS':>7} {'roofline':>8}")
    for batch, seqlen, heads, query_len in grid:
        q, kcache, block_table, seqlens = paged_inputs(batch, seqlen, query_len, heads, torch.bfloat16, "cuda")
        plan = tesso_mla.get_mla_metadata(seqlens, query_len * heads, 1)
        run = lambda: tesso_mla.mha_fwd_kvcache_mla(q, kcache, seqlens, block_table, *plan,  # noqa: E731
                                                    causal=query_len > 1)
        for _ in range(warmup):
            run()
        # Every timed call starts with a cold L2, as in a decode step, where the other layers'
        # caches have evicted this one's: a fill of twice its size goes first, outside the events.
        events = []
        for _ in range(iters):
            flush.zero_()
            start, stop = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
            start.record()
            run()
            stop.record()
            events.append((start, stop))
        events[-1][1].synchronize()
        us = sum(a.elapsed_time(b) for a, b in events) * 1000 / iters
        keys = sum(key_lengths(batch, seqlen))
        flops = 2 * query_len * heads * keys * (HEAD_SIZE + HEAD_SIZE_V)
        nbytes = keys * HEAD_SIZE * 2 + q.numel() * 2 + batch * query_len * heads * HEAD_SIZE_V * 2
        roof_us = max(nbytes / DRAM_BYTES_PER_SECOND, flops / peak) * 1e6
        shown = seqlen if isinstance(seqlen, int) else f"{seqlen[0]}+{len(seqlen) - 1}x{seqlen[1]}"
        print(f"{batch:>5} {shown:>11} {heads:>5} {query_len:>5} {us:>9.1f} {nbytes / us / 1e3:>8.1f} "
              f"{flops / us / 1e6:>7.1f} {roof_us / us:>8.2f}", flush=True)


def emulated_step():
    seqlens, query_len, heads = [200, 70], 1, 128
    case = make_case(seqlens, query_len, heads, 1, torch.bfloat16, seed=1)
    start = time.time()
    q, kcache = case.q.cuda(), case.kcache.cuda()
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32).cuda()
    block_table = case.block_table.cuda()
    plan = tesso_mla.get_mla_metadata(seqlens_k, query_len * heads, 1)
    out, lse = tesso_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, *plan)
    torch.cuda.synchronize()
    elapsed = time.time() - start
    ref_out, ref_lse = reference(case, HEAD_SIZE ** -0.5, False)
    err = (out.cpu().float() - ref_out).abs().max().item()
    lse_err = (lse.cpu() - ref_lse).abs().max().item()
    print(f"decode step on {torch.cuda.get_device_name()} (emulated): batch {len(seqlens)}, key lengths {seqlens}, "
          f"{heads} query heads, bf16")
    print(f"out {tuple(out.shape)} {out.dtype}, lse {tuple(lse.shape)}; plan rows {plan[0].shape[0]}")
    print(f"largest error vs float32 reference: out {err:.3e}, lse {lse_err:.3e}; wall time {elapsed:.1f} s")
    return 0 if err < 0.05 and lse_err < 1e-3 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--emulated", action="store_true",
                        help="emulated device: modeled timing of the reduced grid, then the checked small case")
    parser.add_argument("--full", action="store_true", help="with --emulated: time the whole standard grid")
    args = parser.parse_args()
    if args.emulated:
        if os.environ.get("HOPPER_EMU_TIMING", "1") != "0":
            grid = STANDARD_GRID if args.full else REDUCED_GRID
            time_grid(grid, warmup=1, iters=2, label="modeled on an emulated H800")
        return emulated_step()
    time_grid(STANDARD_GRID, warmup=3, iters=20, label="measured on " + torch.cuda.get_device_name())
    return 0


if __name__ == "__main__":
    sys.exit(main())
