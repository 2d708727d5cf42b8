"""mha_fwd_kvcache_mla refusals beyond the argument checks: one device per call, the value cache's layout,
and the launcher's preconditions for an empty query."""
import json
import os

import pytest
import torch

from conftest import ROOT, needs_device, run_python
from test_forward_errors import call, valid_args

ON_EMULATOR = "libcudart" in os.environ.get("LD_PRELOAD", "")

# Builds valid arguments on the host and moves each tensor to its device; reports per case what the call did.
DEVICE_CASES_SCRIPT = r"""
import json, sys, torch
sys.path.insert(0, TESTS)
import tesso_mla
from mla_reference import make_case

torch.cuda.set_device(0)
case = make_case([70, 130], 1, 16, 1, torch.bfloat16, seed=3)
host = dict(q=case.q, kcache=case.kcache, seqlens_k=torch.tensor(case.seqlens, dtype=torch.int32),
            block_table=case.block_table)

def arguments(devices):
    t = {k: v.to(devices.get(k, "cuda:0")) for k, v in host.items()}
    plan_device = devices.get("plan", "cuda:0")
    plan = tesso_mla.get_mla_metadata(t["seqlens_k"].to(plan_device), 16, 1)
    plan = [p.to(devices.get(name, plan_device)) for p, name in zip(plan, ("tile_scheduler_metadata", "num_splits"))]
    vcache = None
    if "vcache_" in devices:
        vcache = t["kcache"].to(devices["vcache_"])[..., :512]
    return t, vcache, plan

results = {}
for name, devices in CASES.items():
    t, vcache, plan = arguments(devices)
    before = [torch.cuda.memory_allocated(d) for d in (0, 1)]
    try:
        out, lse = tesso_mla.ops.mha_fwd_kvcache_mla(t["q"], t["kcache"], vcache, 512, t["seqlens_k"], t["block_table"],
                                                     576 ** -0.5, False, *plan)
        torch.cuda.synchronize(out.device)
        results[name] = {"accepted": True, "device": str(out.device), "out": out.cpu().float().tolist()}
        del out, lse
    except RuntimeError as e:
        results[name] = {"accepted": False, "message": str(e)}
    results[name]["released"] = [torch.cuda.memory_allocated(d) for d in (0, 1)] == before
    results[name]["current"] = torch.cuda.current_device()
print("RESULTS:" + json.dumps(results))
"""

# case: (where the tensors go (default cuda:0), the argument and devices the error names, or None: accepted)
DEVICE_CASES = {
    "kcache": ({"kcache": "cuda:1"}, "kcache is on cuda:1 but q is on cuda:0"),
    "vcache": ({"vcache_": "cuda:1"}, "vcache is on cuda:1 but q is on cuda:0"),
    "seqlens_k": ({"seqlens_k": "cuda:1"}, "seqlens_k is on cuda:1 but q is on cuda:0"),
    "block_table": ({"block_table": "cuda:1"}, "block_table is on cuda:1 but q is on cuda:0"),
    "tile_scheduler_metadata": ({"tile_scheduler_metadata": "cuda:1"},
                                "tile_scheduler_metadata is on cuda:1 but q is on cuda:0"),
    "num_splits": ({"num_splits": "cuda:1"}, "num_splits is on cuda:1 but q is on cuda:0"),
    "q elsewhere": ({"q": "cuda:1"}, "kcache is on cuda:0 but q is on cuda:1"),
    "all on cuda:0": ({}, None),
    "all on cuda:1, cuda:0 current": ({k: "cuda:1" for k in ("q", "kcache", "seqlens_k", "block_table", "plan")}, None),
}


@pytest.fixture(scope="module")
def device_results():
    if not ON_EMULATOR and torch.cuda.device_count() < 2:
        pytest.skip("needs two devices")
    cases = {name: devices for name, (devices, _) in DEVICE_CASES.items()}
    code = f"TESTS = {str(ROOT / 'tests')!r}\nCASES = {json.dumps(cases)}\n" + DEVICE_CASES_SCRIPT
    out = run_python(code, {"HOPPER_EMU_DEVICE_COUNT": "2"})
    assert out.returncode == 0, out.stderr[-3000:]
    line = [x for x in out.stdout.splitlines() if x.startswith("RESULTS:")]
    assert line, out.stdout[-3000:] + out.stderr[-3000:]
    return json.loads(line[0][len("RESULTS:"):])


@needs_device
@pytest.mark.parametrize("name", list(DEVICE_CASES))
def test_every_tensor_argument_must_be_on_the_device_of_q(device_results, name):
    result = device_results[name]
    expected = DEVICE_CASES[name][1]
    if expected is None:
        assert result["accepted"], result
        want = device_results["all on cuda:0"]["out"]
        assert result["out"] == want, "the same call on either device gives the same output"
    else:
        assert not result["accepted"], "a call mixing devices was accepted"
        assert result["message"] == f"mha_fwd_kvcache_mla: {expected}; every tensor argument must be on q's device"
    assert result["released"], "outputs and scratch of a refused call are released"
    assert result["current"] == 0, "the device current at entry is current again"


def strided_like(base, sizes, strides):
    return torch.as_strided(base, sizes, strides, base.storage_offset())


@needs_device
@pytest.mark.parametrize("layout, message", [
    # a view of the key cache's leading 512 columns: the key cache's strides, accepted
    ("view", None),
    # the same first element, rows packed at 512 columns: read through the key layout it would be wrong
    ("own strides", "vcache must have the strides of kcache"),
    # another start: the launcher's precondition
    ("other start", "params.k_ptr == params.v_ptr"),
])
def test_value_cache_must_share_the_key_cache_layout(ops, layout, message):
    args = valid_args()
    kcache = args["kcache"]
    if layout == "view":
        args["vcache_"] = kcache[..., :512]
    elif layout == "own strides":
        args["vcache_"] = strided_like(kcache, (4, 64, 1, 512), (64 * 512, 512, 512, 1))
    else:
        args["vcache_"] = torch.zeros(4, 64, 1, 512, dtype=kcache.dtype).cuda()
    # A plan without splits over keys that exist, so that an accepted call runs.
    args["seqlens_k"] = torch.tensor([10, 10], dtype=torch.int32).cuda()
    args["tile_scheduler_metadata"], args["num_splits"] = ops.get_mla_metadata(args["seqlens_k"], 16, 1)
    if message is None:
        out, lse = call(ops, args)
        torch.cuda.synchronize()
        assert out.shape == (2, 1, 16, 512) and torch.isfinite(lse.cpu()).all()
    else:
        with pytest.raises(RuntimeError) as info:
            call(ops, args)
        assert str(info.value).startswith(message), str(info.value)


@needs_device
@pytest.mark.parametrize("query_len, num_heads_q", [(0, 16), (1, 0)], ids=["no tokens", "no heads"])
@pytest.mark.parametrize("change, message", [
    ({}, None),
    ({"head_size_v": 256}, "params.d_v == 512"),
    ({"vcache_": lambda a: torch.zeros(4, 64, 1, 512, dtype=torch.bfloat16).cuda()}, "params.k_ptr == params.v_ptr"),
    ({"kcache": lambda a: torch.zeros(4, 32, 1, 576, dtype=torch.bfloat16).cuda()},
     "params.page_block_size == Kernel_traits::kBlockN"),
], ids=["valid", "d_v", "value pointer", "page size"])
def test_empty_query_meets_the_launch_preconditions(ops, query_len, num_heads_q, change, message):
    args = valid_args(query_len=query_len, num_heads_q=num_heads_q)
    for key, value in change.items():
        args[key] = value(args) if callable(value) else value
    if message is None:
        out, lse = call(ops, args)
        assert out.shape == (2, query_len, num_heads_q, 512) and lse.shape == (2, num_heads_q, query_len)
    else:
        with pytest.raises(RuntimeError) as info:
            call(ops, args)
        assert str(info.value) == message
