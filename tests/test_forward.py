"""mha_fwd_kvcache_mla numerics against a float32 host reference, layouts and plan handling."""
import math
import os
import re
import subprocess

import pytest
import torch

from conftest import ROOT, needs_device, run_python
from mla_reference import HEAD_SIZE, HEAD_SIZE_V, make_case, reference

PLAN_CLI = ROOT / "build" / "host-tests" / "plan_walk_cli"
SCALE = HEAD_SIZE ** -0.5


def run(lib, case, causal, plan=None, vcache="absent", q=None):
    q = case.q.cuda() if q is None else q
    kcache = case.kcache.cuda()
    seqlens = torch.tensor(case.seqlens, dtype=torch.int32).cuda()
    block_table = case.block_table.cuda()
    if plan is None:
        rows_per_kv_head = q.shape[1] * (q.shape[2] // case.num_heads_k)
        plan = lib.get_mla_metadata(seqlens, rows_per_kv_head, case.num_heads_k)
    v = kcache[..., :HEAD_SIZE_V] if vcache == "view" else None
    out, lse = lib.mha_fwd_kvcache_mla(q, kcache, seqlens, block_table, *plan, vcache=v, softmax_scale=SCALE,
                                       causal=causal)
    torch.cuda.synchronize()
    return out, lse


def host_plan(seqlens, num_partitions):
    text = f"{num_partitions} {len(seqlens)} " + " ".join(map(str, seqlens))
    lines = subprocess.run([str(PLAN_CLI)], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    rows = torch.tensor([int(w) for w in lines[0].split()], dtype=torch.int32).view(num_partitions, 8)
    splits = torch.tensor([int(w) for w in lines[1].split()], dtype=torch.int32)
    return rows.cuda(), splits.cuda()


def tolerance(case, causal, dtype):
    """Twice the error of a plain same-precision implementation, plus a small floor."""
    ref32, _ = reference(case, SCALE, causal)
    low, _ = reference(case, SCALE, causal, compute_dtype=dtype)
    base = (low - ref32).abs().max().item() if ref32.numel() else 0.0
    return ref32, 2.0 * base + 1e-3


def check(case, causal, out, lse, dtype):
    ref_out, ref_lse = reference(case, SCALE, causal)
    _, atol = tolerance(case, causal, dtype)
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    out, lse = out.cpu().float(), lse.cpu()
    assert not torch.isnan(out).any() and not torch.isnan(lse).any()
    err = (out - ref_out).abs().max().item() if out.numel() else 0.0
    assert err <= atol, f"max error {err} > {atol}"
    finite = torch.isfinite(ref_lse)
    assert torch.equal(torch.isfinite(lse), finite)
    if finite.any():
        assert (lse[finite] - ref_lse[finite]).abs().max().item() <= 1e-3
    return err


NUMERICS = [
    # seqlens, query_len, num_heads_q, num_heads_k, causal
    ([1], 1, 128, 1, False),
    ([63, 64, 65], 1, 128, 1, False),
    ([0, 65], 1, 64, 1, False),
    ([130, 7], 2, 128, 1, True),
    ([130, 7], 2, 16, 1, False),
    ([100], 2, 16, 1, True),
    ([70, 1, 200], 1, 2, 2, False),  # two KV heads, one query head each
    ([200, 0, 64], 2, 2, 2, True),
    # head counts and query lengths that are not powers of two (packed rows 72 and 12: the
    # combine kernel and the causal mask divide instead of shifting)
    ([130, 7], 3, 24, 1, True),
    ([200, 70], 1, 12, 1, False),
]


@needs_device
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("seqlens, query_len, hq, hk, causal", NUMERICS)
def test_matches_reference(lib, dtype, seqlens, query_len, hq, hk, causal):
    case = make_case(seqlens, query_len, hq, hk, dtype, seed=len(seqlens) * 31 + query_len)
    out, lse = run(lib, case, causal)
    check(case, causal, out, lse, dtype)


def ramp_scores(case, per_key, spike=None):
    """Keys whose scores (log2 domain, at SCALE) grow by about per_key from one key to the next,
    so that running maxima move within every page; spike = (sequence, key, extra) adds one
    much larger score."""
    q0 = 30.0
    case.q[..., 0] = q0
    per_unit = q0 * SCALE * math.log2(math.e)  # score (log2 domain) of a key value of 1 in column 0
    for b, n in enumerate(case.seqlens):
        for key in range(n):
            page = int(case.block_table[b, key // 64])
            extra = spike[2] if spike is not None and spike[:2] == (b, key) else 0.0
            case.kcache[page, key % 64, :, 0] = (key * per_key + extra) / per_unit
    return case


# Scores that keep rising move the softmax's exponent offsets on both halves of every page;
# a single spike in the second half of a page moves them there after the first half's output
# product is already issued. One partition keeps whole sequences in one piece (many pages per
# piece); the default plan splits them.
MOVING_MAXIMA = [
    # seqlens, query_len, num_heads_q, causal, per_key, spike, partitions (None: default plan)
    ([200, 130], 1, 128, False, 0.4, None, 1),
    ([200, 130], 2, 16, True, 0.4, None, 1),
    ([200, 130], 1, 64, False, 0.4, None, None),
    ([300], 1, 64, False, 0.0, (0, 64 + 45, 60.0), 1),
    ([300], 2, 16, True, 0.0, (0, 128 + 40, 60.0), None),
]


@needs_device
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("seqlens, query_len, hq, causal, per_key, spike, partitions", MOVING_MAXIMA)
def test_moving_maxima_match_reference(lib, dtype, seqlens, query_len, hq, causal, per_key, spike, partitions):
    case = ramp_scores(make_case(seqlens, query_len, hq, 1, dtype, seed=11), per_key, spike)
    plan = host_plan(case.seqlens, partitions) if partitions else None
    out, lse = run(lib, case, causal, plan=plan)
    check(case, causal, out, lse, dtype)


# One partition walks every sequence in turn, so that each piece with pages has the next
# piece's Q tile and first page copied in during its last page: an empty sequence in between
# (nothing to copy in, and the following piece loads its own), one-page pieces (the last page
# is the first), and with three partitions, pieces of split sequences next to whole ones. An
# empty first sequence: the kernel's entry copies its Q tile, which the next piece's own copies
# overwrite.
PIECE_WALKS = [
    # seqlens, query_len, num_heads_q, causal, partitions
    ([130, 0, 1, 64, 65, 200], 1, 64, False, 1),
    ([0, 130, 1, 64], 2, 32, True, 1),
    ([130, 0, 1, 64, 65, 200], 2, 16, True, 1),
    ([130, 0, 1, 64, 65, 200], 1, 64, False, 3),
]


@needs_device
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("seqlens, query_len, hq, causal, partitions", PIECE_WALKS)
def test_pieces_walked_in_turn_match_reference(lib, dtype, seqlens, query_len, hq, causal, partitions):
    case = make_case(seqlens, query_len, hq, 1, dtype, seed=5 * partitions + query_len)
    out, lse = run(lib, case, causal, plan=host_plan(case.seqlens, partitions))
    check(case, causal, out, lse, dtype)


@needs_device
def test_empty_sequence_yields_zeros_and_minus_infinity(lib):
    case = make_case([0, 5], 1, 16, 1, torch.bfloat16)
    out, lse = run(lib, case, False)
    assert torch.count_nonzero(out[0].cpu()) == 0
    assert torch.all(lse[0].cpu() == float("-inf"))
    assert torch.isfinite(lse[1].cpu()).all()


@needs_device
def test_one_query_token_ignores_the_causal_flag(lib):
    case = make_case([90], 1, 16, 1, torch.bfloat16, seed=3)
    out_c, lse_c = run(lib, case, True)
    out_n, lse_n = run(lib, case, False)
    assert torch.equal(out_c.cpu(), out_n.cpu()) and torch.equal(lse_c.cpu(), lse_n.cpu())


@needs_device
def test_value_cache_given_as_view_and_absent_agree(lib):
    case = make_case([77, 129], 1, 16, 1, torch.float16, seed=4)
    out_a, lse_a = run(lib, case, False, vcache="absent")
    out_v, lse_v = run(lib, case, False, vcache="view")
    assert torch.equal(out_a.cpu(), out_v.cpu()) and torch.equal(lse_a.cpu(), lse_v.cpu())


@needs_device
def test_strided_query_view(lib):
    case = make_case([100, 30], 1, 16, 1, torch.bfloat16, seed=5)
    wide = torch.zeros(2, 1, 16, 2 * HEAD_SIZE, dtype=torch.bfloat16)
    wide[..., 8:8 + HEAD_SIZE] = case.q
    q = wide.cuda()[..., 8:8 + HEAD_SIZE]  # last stride 1, other strides twice as wide
    assert not q.is_contiguous()
    out, lse = run(lib, case, False, q=q)
    check(case, False, out, lse, torch.bfloat16)


@needs_device
def test_misaligned_query_view_is_refused(lib):
    case = make_case([10], 1, 16, 1, torch.bfloat16)
    q = torch.zeros(1, 1, 16, HEAD_SIZE + 3, dtype=torch.bfloat16).cuda()[..., 3:]
    with pytest.raises(RuntimeError, match="q and kcache must be 16-byte aligned"):
        run(lib, case, False, q=q)


@needs_device
def test_packed_row_order(lib):
    # Output row (b, t, h) is packed row t * heads + h of KV head 0: each head sees its own query.
    case = make_case([40], 2, 128, 1, torch.bfloat16, seed=6)
    out, _ = run(lib, case, False)
    ref, _ = reference(case, SCALE, False)
    diffs = (out.cpu().float()[0] - ref[0]).abs().amax(dim=-1)  # [2, 128]
    assert diffs.max().item() < 0.05


@needs_device
def test_split_sequence_equals_unsplit(lib):
    assert PLAN_CLI.exists(), PLAN_CLI
    case = make_case([1000, 64], 1, 16, 1, torch.bfloat16, seed=8)
    whole = run(lib, case, False, plan=host_plan(case.seqlens, 1))
    rows, splits = host_plan(case.seqlens, 8)
    assert splits.cpu()[1].item() > 1  # the long sequence really is split
    split = run(lib, case, False, plan=(rows, splits))
    assert (whole[0].cpu().float() - split[0].cpu().float()).abs().max().item() <= 0.02
    assert (whole[1].cpu() - split[1].cpu()).abs().max().item() <= 1e-4
    check(case, False, *split, torch.bfloat16)


@needs_device
@pytest.mark.parametrize("num_partitions", [32, 33, 128, 129, 160])
def test_plans_selecting_each_combine_variant(lib, num_partitions):
    case = make_case([2500, 3, 700], 1, 16, 1, torch.bfloat16, seed=num_partitions)
    plan = host_plan(case.seqlens, num_partitions)
    out, lse = run(lib, case, False, plan=plan)
    check(case, False, out, lse, torch.bfloat16)


@needs_device
def test_outputs_have_the_callers_layout(lib):
    case = make_case([10, 20, 30], 2, 128, 1, torch.float16, seed=9)
    out, lse = run(lib, case, True)
    assert out.shape == (3, 2, 128, HEAD_SIZE_V) and out.dtype == torch.float16
    assert lse.shape == (3, 128, 2) and lse.dtype == torch.float32
    assert out.device == case.q.cuda().device


@needs_device
def test_inputs_are_not_modified(lib):
    case = make_case([90], 2, 16, 1, torch.bfloat16, seed=10)
    q = case.q.cuda()
    before = q.cpu().clone()
    run(lib, case, True, q=q)
    assert torch.equal(q.cpu(), before)


@pytest.mark.skipif(not torch.cuda.is_available() or "libcudart" in __import__("os").environ.get("LD_PRELOAD", ""),
                    reason="packing several KV heads with several query heads each copies with PyTorch's kernels")
@pytest.mark.parametrize("dtype", [torch.bfloat16])
def test_grouped_heads_over_several_kv_heads(lib, dtype):
    case = make_case([300, 65], 2, 16, 2, dtype, seed=11)
    out, lse = run(lib, case, True)
    check(case, True, out, lse, dtype)


LAUNCH_LINE = re.compile(r"\[emu engine\] (\S+) grid \((\d+),(\d+),(\d+)\) block \((\d+),(\d+),(\d+)\) dynamic smem (\d+)")


@needs_device
@pytest.mark.parametrize(
    "batch, heads, query_len, sms, grid, variant",
    [
        (4, 128, 1, 132, (2, 1, 66), 96),     # the typical step: 66 plan rows, combine variant 96
        (3, 16, 1, 132, (1, 1, 132), 160),
        (2, 16, 4, 114, (1, 1, 114), 128),    # 64 packed rows, one tile
        (2, 64, 1, 32, (1, 1, 32), 32),
        (2, 65, 1, 66, (2, 1, 33), 64),       # 65 packed rows make two tiles
    ],
)
def test_launch_configuration(batch, heads, query_len, sms, grid, variant):
    if "libcudart" not in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("launches are observed on the emulated device")
    code = (
        "import sys; sys.path.insert(0, 'tests')\n"
        "import torch, tesso_mla\n"
        "from mla_reference import make_case\n"
        f"case = make_case([70] * {batch}, {query_len}, {heads}, 1, torch.bfloat16)\n"
        "s = torch.tensor(case.seqlens, dtype=torch.int32).cuda()\n"
        f"plan = tesso_mla.get_mla_metadata(s, {query_len * heads}, 1)\n"
        "tesso_mla.mha_fwd_kvcache_mla(case.q.cuda(), case.kcache.cuda(), s, case.block_table.cuda(), *plan,\n"
        f"                             causal={query_len > 1})\n"
        "torch.cuda.synchronize()\n"
    )
    out = run_python(code, {"HOPPER_EMU_ENGINE_STATS": "1", "HOPPER_EMU_SM_COUNT": str(sms)})
    assert out.returncode == 0, out.stderr
    launches = [m.groups() for m in LAUNCH_LINE.finditer(out.stderr)]
    names = [l[0] for l in launches]
    assert len(launches) == 3 and "get_mla_metadata_kernel" in names[0], out.stderr
    attention, combine = launches[1], launches[2]
    assert "tesso_fwd_splitkv_mla_kernel" in attention[0]
    assert tuple(map(int, attention[1:4])) == grid
    assert tuple(map(int, attention[4:7])) == (256, 1, 1)
    assert int(attention[7]) == 230400
    assert "tesso_fwd_splitkv_mla_combine_kernel" in combine[0] and f"Li{variant}EE" in combine[0]
    assert tuple(map(int, combine[1:4])) == (batch * query_len * heads, 1, 1)
    assert tuple(map(int, combine[4:7])) == (128, 1, 1)
    assert int(combine[7]) == 0
