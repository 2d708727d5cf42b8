"""One decode step of the usual MLA shape: 128 query heads, one KV head, 576/512 head sizes, 64-token pages.

On a real GPU it times the standard grid with CUDA events; on the emulated device (--emulated) it runs a
small case and compares it with a float32 host reference.
"""
import argparse
import math
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import tesso_mla  # noqa: E402
from mla_reference import HEAD_SIZE, HEAD_SIZE_V, make_case, reference  # noqa: E402


def paged_inputs(batch, seqlen, query_len, heads, dtype, device):
    pages = math.ceil(seqlen / 64)
    kcache = torch.randn(batch * pages, 64, 1, HEAD_SIZE, dtype=dtype, device=device)
    block_table = torch.randperm(batch * pages, device=device, dtype=torch.int32).view(batch, pages)
    seqlens = torch.full((batch,), seqlen, dtype=torch.int32, device=device)
    q = torch.randn(batch, query_len, heads, HEAD_SIZE, dtype=dtype, device=device)
    return q, kcache, block_table, seqlens


def time_grid():
    print(f"{'batch':>5} {'seqlen':>6} {'heads':>5} {'q_len':>5} {'us':>9} {'GB/s':>8} {'TFLOPS':>7}")
    for batch in (64, 128):
        for seqlen in (1024, 4096):
            for heads in (16, 32, 64, 128):
                for query_len in (1, 2):
                    q, kcache, block_table, seqlens = paged_inputs(batch, seqlen, query_len, heads, torch.bfloat16, "cuda")
                    plan = tesso_mla.get_mla_metadata(seqlens, query_len * heads, 1)
                    run = lambda: tesso_mla.mha_fwd_kvcache_mla(q, kcache, seqlens, block_table, *plan,
                                                                causal=query_len > 1)
                    for _ in range(3):
                        run()
                    start, stop = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
                    iters = 20
                    start.record()
                    for _ in range(iters):
                        run()
                    stop.record()
                    stop.synchronize()
                    us = start.elapsed_time(stop) * 1000 / iters
                    flops = 2 * batch * query_len * heads * seqlen * (HEAD_SIZE + HEAD_SIZE_V)
                    nbytes = batch * seqlen * HEAD_SIZE * 2 + q.numel() * 2 + batch * query_len * heads * HEAD_SIZE_V * 2
                    print(f"{batch:>5} {seqlen:>6} {heads:>5} {query_len:>5} {us:>9.1f} {nbytes / us / 1e3:>8.1f} "
                          f"{flops / us / 1e6:>7.1f}")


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
    parser.add_argument("--emulated", action="store_true", help="run the small checked case (emulated device)")
    args = parser.parse_args()
    if args.emulated:
        return emulated_step()
    time_grid()
    return 0


if __name__ == "__main__":
    sys.exit(main())
