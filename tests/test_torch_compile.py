"""torch.compile of a decode step calling the operators: fake implementations that match the
kernels' outputs, tracing without graph breaks, and compiled results equal to eager ones."""
import os

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

from conftest import needs_device, run_python
from mla_reference import HEAD_SIZE, HEAD_SIZE_V, make_case

pytestmark = needs_device

ON_EMULATOR = "libcudart" in os.environ.get("LD_PRELOAD", "")


def device_inputs(seqlens, query_len, hq, hk, dtype=torch.bfloat16, seed=0):
    case = make_case(seqlens, query_len, hq, hk, dtype, seed=seed)
    return (case.q.cuda(), case.kcache.cuda(), torch.tensor(seqlens, dtype=torch.int32).cuda(),
            case.block_table.cuda())


def step(lib, q, kcache, seqlens_k, block_table, use_vcache=False):
    """One decode step as a serving engine writes it: plan, then attention."""
    hk = kcache.shape[2]
    metadata, num_splits = lib.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2] // hk, hk)
    vcache = kcache[..., :HEAD_SIZE_V] if use_vcache else None
    return lib.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, metadata, num_splits, vcache=vcache,
                                   causal=q.shape[1] > 1)


def assert_same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.stride() == w.stride() and g.dtype == w.dtype and g.device == w.device
        torch.testing.assert_close(g.cpu(), w.cpu(), rtol=0, atol=0, equal_nan=True)


def significant_strides(t):
    """Strides of the dimensions longer than one (the others never address memory)."""
    return [st for n, st in zip(t.shape, t.stride()) if n > 1]


LAYOUTS = [
    # seqlens, query_len, num_heads_q, num_heads_k, value cache given
    ([100, 130], 1, 16, 1, False),
    ([0, 65], 2, 16, 1, True),      # two query tokens: lse is a non-contiguous view
    ([70, 1, 200], 1, 2, 2, False),  # two KV heads
    ([64], 3, 8, 1, False),
]


@pytest.mark.parametrize("seqlens, query_len, hq, hk, use_vcache", LAYOUTS)
def test_compiled_step_matches_eager_without_graph_breaks(lib, seqlens, query_len, hq, hk, use_vcache):
    from torch._dynamo.testing import CompileCounterWithBackend

    torch._dynamo.reset()
    args = device_inputs(seqlens, query_len, hq, hk)
    want = step(lib, *args, use_vcache=use_vcache)
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(lambda *a: step(lib, *a, use_vcache=use_vcache), backend=counter, fullgraph=True)
    assert_same(compiled(*args), want)
    assert counter.frame_count == 1
    # Both operators are in the one graph.
    targets = {str(n.target) for g in counter.graphs for n in g.graph.nodes if n.op == "call_function"}
    assert any("get_mla_metadata" in t for t in targets), targets
    assert any("mha_fwd_kvcache_mla" in t for t in targets), targets


def test_direct_operator_calls_compile(lib):
    """torch.ops.<library> called directly, not through the package's wrappers."""
    torch._dynamo.reset()
    q, kcache, seqlens, block_table = device_inputs([90, 10], 1, 16, 1, dtype=torch.float16)
    ops = lib.ops

    def raw(q, kcache, seqlens, block_table):
        metadata, num_splits = ops.get_mla_metadata(seqlens_k=seqlens, num_heads_per_head_k=16, num_heads_k=1)
        return ops.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, block_table, 0.05, False, metadata, num_splits)

    want = raw(q, kcache, seqlens, block_table)
    got = torch.compile(raw, backend="aot_eager", fullgraph=True)(q, kcache, seqlens, block_table)
    assert_same(got, want)


def test_dynamic_batch_reuses_one_graph(lib):
    from torch._dynamo.testing import CompileCounterWithBackend

    torch._dynamo.reset()
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(lambda *a: step(lib, *a), backend=counter, fullgraph=True, dynamic=True)
    for seqlens in ([40, 80], [1, 2, 3], [130, 0, 64, 5]):
        args = device_inputs(seqlens, 1, 16, 1, seed=len(seqlens))
        assert_same(compiled(*args), step(lib, *args))
    assert counter.frame_count == 1, "a new batch size recompiled"


@pytest.mark.parametrize("seqlens, query_len, hq, hk, use_vcache", LAYOUTS)
def test_fake_outputs_match_the_kernels(lib, seqlens, query_len, hq, hk, use_vcache):
    q, kcache, seqlens_k, block_table = device_inputs(seqlens, query_len, hq, hk)
    real_plan = lib.get_mla_metadata(seqlens_k, query_len * hq // hk, hk)
    real = lib.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, *real_plan,
                                   vcache=kcache[..., :HEAD_SIZE_V] if use_vcache else None)
    with FakeTensorMode() as mode:
        fq, fk, fs, fb = (mode.from_tensor(t) for t in (q, kcache, seqlens_k, block_table))
        fake_plan = lib.get_mla_metadata(fs, query_len * hq // hk, hk)
        fake = lib.mha_fwd_kvcache_mla(fq, fk, fs, fb, *fake_plan, vcache=fk[..., :HEAD_SIZE_V] if use_vcache else None)
    for f, r in zip(list(fake_plan) + list(fake), list(real_plan) + list(real)):
        assert (f.shape, f.dtype, f.device) == (r.shape, r.dtype, r.device)
        assert significant_strides(f) == significant_strides(r)
    assert fake[0].shape == (len(seqlens), query_len, hq, HEAD_SIZE_V)
    assert fake[1].shape == (len(seqlens), hq, query_len) and fake[1].dtype == torch.float32


def test_fakes_refuse_what_the_operators_refuse(lib):
    q, kcache, seqlens_k, block_table = device_inputs([10], 1, 6, 1)
    bad = [
        ("num_heads_k must be positive", lambda q, k, s, b: lib.get_mla_metadata(s, 16, 0)),
        ("num_heads_per_head_k must be positive", lambda q, k, s, b: lib.get_mla_metadata(s, 0, 1)),
        ("no plan row fits the device", lambda q, k, s, b: lib.get_mla_metadata(s, 64 * 200, 1)),
        ("must divide number of heads", lambda q, k, s, b: lib.mha_fwd_kvcache_mla(
            q, k.expand(-1, -1, 4, -1), s, b, *lib.get_mla_metadata(s, 6, 1))),
    ]
    for message, call in bad:
        with pytest.raises(RuntimeError, match=message):
            call(q, kcache, seqlens_k, block_table)  # the real operator
        with FakeTensorMode() as mode:
            fakes = [mode.from_tensor(t) for t in (q, kcache, seqlens_k, block_table)]
            with pytest.raises(RuntimeError, match=message):
                call(*fakes)


def test_fake_refuses_tensors_of_two_devices(lib):
    env = {"HOPPER_EMU_DEVICE_COUNT": "2"} if ON_EMULATOR else {}
    code = """
import torch, tesso_mla
from torch._subclasses.fake_tensor import FakeTensorMode
if torch.cuda.device_count() < 2:
    print("one device")
    raise SystemExit
q = torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16).to("cuda:0")
k = torch.zeros(2, 64, 1, 576, dtype=torch.bfloat16).to("cuda:1")
s = torch.tensor([10], dtype=torch.int32).to("cuda:0")
b = torch.zeros(1, 2, dtype=torch.int32).to("cuda:0")
plan = tesso_mla.get_mla_metadata(s, 16, 1)
for name, mode in (("real", None), ("fake", FakeTensorMode())):
    args = [q, k, s, b, *plan] if mode is None else [mode.from_tensor(t) for t in (q, k, s, b, *plan)]
    try:
        if mode is None:
            tesso_mla.mha_fwd_kvcache_mla(*args)
        else:
            with mode:
                tesso_mla.mha_fwd_kvcache_mla(*args)
        print(name, "accepted")
    except RuntimeError as e:
        print(name, "refused:", "kcache is on cuda:1 but q is on cuda:0" in str(e))
"""
    out = run_python(code, env)
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "one device":
        pytest.skip("needs two devices")
    assert out.stdout.splitlines() == ["real refused: True", "fake refused: True"], out.stdout


def test_opcheck(lib):
    q, kcache, seqlens_k, block_table = device_inputs([100, 30], 2, 16, 1)
    metadata, num_splits = lib.get_mla_metadata(seqlens_k, 32, 1)
    samples = [
        (lib.ops.get_mla_metadata.default, (seqlens_k, 32, 1)),
        (lib.ops.mha_fwd_kvcache_mla.default,
         (q, kcache, None, HEAD_SIZE_V, seqlens_k, block_table, HEAD_SIZE ** -0.5, True, metadata, num_splits)),
    ]
    # test_schema and the AOT dispatch checks compare results with PyTorch's own kernels,
    # which the emulated device cannot run; the fake and autograd registration checks can.
    utils = ("test_faketensor", "test_autograd_registration")
    if not ON_EMULATOR:
        utils += ("test_schema", "test_aot_dispatch_static", "test_aot_dispatch_dynamic")
    for op, args in samples:
        torch.library.opcheck(op, args, test_utils=utils)


@pytest.mark.skipif(ON_EMULATOR, reason="inductor generates Triton kernels, which the emulated device cannot run")
def test_inductor_compiled_step_matches_eager(lib):
    torch._dynamo.reset()
    args = device_inputs([300, 64, 1], 2, 128, 1)
    want = step(lib, *args)
    got = torch.compile(lambda *a: step(lib, *a), fullgraph=True)(*args)
    assert_same(got, want)
