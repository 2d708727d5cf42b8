"""The library's kernels under the emulated device's racecheck, initcheck and varied schedules.

Each configuration runs a few forward calls (and their metadata kernel) in one fresh process,
three times: plain, with racecheck + initcheck under one schedule seed, and under another
seed. Every run must be free of faults and all three must give bit-identical plans, outputs
and log-sum-exps. The SM count picks the plan size and so the combine variant.
"""
import os
import re

import pytest

from conftest import run_python

SCRIPT = r"""
import hashlib, sys
sys.path.insert(0, "tests")
import torch, tesso_mla
from mla_reference import make_case

for i, (seqlens, query_len, heads, dtype, causal) in enumerate(CASES):
    case = make_case(seqlens, query_len, heads, 1, getattr(torch, dtype), seed=i + 1)
    s = torch.tensor(case.seqlens, dtype=torch.int32).cuda()
    plan = tesso_mla.get_mla_metadata(s, query_len * heads, 1)
    out, lse = tesso_mla.mha_fwd_kvcache_mla(case.q.cuda(), case.kcache.cuda(), s, case.block_table.cuda(), *plan,
                                             causal=causal)
    torch.cuda.synchronize()
    splits = plan[1].cpu()
    h = hashlib.sha256()
    for t in (plan[0].cpu(), splits, out.cpu().view(torch.int16), lse.cpu().view(torch.int32)):
        h.update(t.contiguous().numpy().tobytes())
    print("case", i, int((splits[1:] - splits[:-1]).max()), h.hexdigest(), flush=True)
"""

# sms -> combine variant, cases (seqlens, query_len, heads, dtype, causal). Between them: both
# element types, causal and not, one and two query tokens, split and unsplit sequences, one and
# two query tiles, plan rows of several pieces (consecutive empty ones among them, and pieces
# whose first page the previous one copied in).
CONFIGS = {
    32: (32, [([2500, 3, 700], 1, 16, "bfloat16", False), ([130, 7], 2, 16, "float16", True),
              ([0] * 6 + [200] * 40, 1, 16, "float16", False)]),
    64: (64, [([1000, 64], 1, 16, "float16", False), ([300, 70], 2, 16, "bfloat16", True)]),
    96: (96, [([2500, 3, 700], 1, 16, "float16", True), ([200, 0, 64], 2, 16, "bfloat16", False)]),
    128: (128, [([900], 1, 32, "float16", False), ([100, 1], 2, 16, "bfloat16", True)]),
    132: (160, [([2500, 3, 700], 1, 16, "bfloat16", False), ([270, 3], 1, 128, "float16", False)]),
}

FAULT = re.compile(r"emulated device fault|racecheck:|initcheck:")


def run_config(sms, cases, extra):
    env = {"HOPPER_EMU_SM_COUNT": str(sms), "HOPPER_EMU_ENGINE_STATS": "1"}
    env.update(extra)
    out = run_python(f"CASES = {cases!r}\n" + SCRIPT, env)
    assert out.returncode == 0 and not FAULT.search(out.stderr), f"{extra}:\n{out.stderr[-3000:]}"
    lines = [l.split() for l in out.stdout.splitlines() if l.startswith("case ")]
    assert len(lines) == len(cases), out.stdout
    return out.stderr, [(int(l[2]), l[3]) for l in lines]


@pytest.mark.skipif("libcudart" not in os.environ.get("LD_PRELOAD", ""),
                    reason="the checks are the emulated device's")
@pytest.mark.parametrize("sms", sorted(CONFIGS))
def test_forward_is_race_free_and_schedule_independent(sms):
    variant, cases = CONFIGS[sms]
    _, plain = run_config(sms, cases, {})
    stats, checked = run_config(sms, cases, {"HOPPER_EMU_RACECHECK": "1", "HOPPER_EMU_INITCHECK": "1",
                                             "HOPPER_EMU_SCHEDULE_SEED": "1"})
    _, reseeded = run_config(sms, cases, {"HOPPER_EMU_SCHEDULE_SEED": str(1000 + sms)})
    assert checked == plain and reseeded == plain
    # The configuration really splits a sequence and merges it with the intended combine variant.
    assert max(splits for splits, _ in plain) > 1
    assert "tesso_fwd_splitkv_mla_combine_kernel" in stats and f"Li{variant}EE" in stats
    assert "get_mla_metadata_kernel" in stats
