"""A decode step captured in a CUDA graph and replayed over refilled persistent buffers.

Inputs are built on the host and copied into the buffers with ``.copy_()`` (the emulated
device runs no PyTorch kernels; host-to-device and device-to-device copies are plain
copies). Every replay is compared with an eager call on the same inputs: the kernels are
the same, so the results must be identical.
"""
import pytest
import torch

from conftest import needs_device
from mla_reference import HEAD_SIZE, HEAD_SIZE_V, PAGE

pytestmark = needs_device

BATCH, HEADS_Q, HEADS_K = 2, 16, 1
MAX_PAGES = 3                       # page-table columns per sequence: keys up to 192
NUM_BLOCKS = BATCH * MAX_PAGES + 2  # cache pages, two of them never referenced
DTYPE = torch.bfloat16

# Key lengths of successive steps: empty sequences, exact page multiples, one key past a
# page, the full table, and back to shorter lengths (stale plan entries must not survive).
STEPS = [[100, 130], [0, 64], [65, 128], [192, 1], [63, 0], [129, 191]]


def host_inputs(seqlens, query_len, seed):
    gen = torch.Generator().manual_seed(seed)
    kcache = torch.randn(NUM_BLOCKS, PAGE, HEADS_K, HEAD_SIZE, generator=gen).to(DTYPE)
    block_table = torch.randperm(NUM_BLOCKS, generator=gen)[: BATCH * MAX_PAGES].to(torch.int32)
    q = (torch.randn(BATCH, query_len, HEADS_Q, HEAD_SIZE, generator=gen) * 0.5).to(DTYPE)
    return {
        "q": q,
        "kcache": kcache,
        "block_table": block_table.view(BATCH, MAX_PAGES),
        "seqlens_k": torch.tensor(seqlens, dtype=torch.int32),
    }


class DecodeStep:
    """The buffers a captured step reads; refill() changes their contents, never their shapes."""

    def __init__(self, lib, query_len, plan_in_graph):
        self.lib = lib
        self.query_len = query_len
        self.plan_in_graph = plan_in_graph
        first = host_inputs(STEPS[0], query_len, seed=100)
        self.buf = {name: t.cuda() for name, t in first.items()}
        self.rows_per_kv_head = query_len * HEADS_Q // HEADS_K
        self.metadata, self.num_splits = lib.get_mla_metadata(self.buf["seqlens_k"], self.rows_per_kv_head, HEADS_K)

    def forward(self):
        b = self.buf
        if self.plan_in_graph:
            self.metadata, self.num_splits = self.lib.get_mla_metadata(b["seqlens_k"], self.rows_per_kv_head, HEADS_K)
        return self.lib.mha_fwd_kvcache_mla(b["q"], b["kcache"], b["seqlens_k"], b["block_table"], self.metadata,
                                            self.num_splits, causal=self.query_len > 1)

    def capture(self):
        # Warm up on a side stream as PyTorch recommends before capturing.
        side = torch.cuda.Stream()
        side.wait_stream(torch.cuda.current_stream())
        with torch.cuda.stream(side):
            self.forward()
        torch.cuda.current_stream().wait_stream(side)
        self.graph = torch.cuda.CUDAGraph()
        with torch.cuda.graph(self.graph):
            self.out, self.lse = self.forward()

    def refill(self, host):
        for name, t in host.items():
            self.buf[name].copy_(t)
        if not self.plan_in_graph:
            # The plan is made outside the graph and copied into the buffers the graph reads.
            metadata, num_splits = self.lib.get_mla_metadata(self.buf["seqlens_k"], self.rows_per_kv_head, HEADS_K)
            self.metadata.copy_(metadata)
            self.num_splits.copy_(num_splits)


def eager(lib, host, query_len):
    dev = {name: t.cuda() for name, t in host.items()}
    plan = lib.get_mla_metadata(dev["seqlens_k"], query_len * HEADS_Q // HEADS_K, HEADS_K)
    out, lse = lib.mha_fwd_kvcache_mla(dev["q"], dev["kcache"], dev["seqlens_k"], dev["block_table"], *plan,
                                       causal=query_len > 1)
    return out.cpu(), lse.cpu()


def assert_identical(got, want, what):
    torch.testing.assert_close(got, want, rtol=0, atol=0, equal_nan=True, msg=lambda m: f"{what}: {m}")


@pytest.mark.parametrize("plan_in_graph", [False, True], ids=["plan-copied-in", "plan-in-graph"])
@pytest.mark.parametrize("query_len", [1, 2])
def test_replays_match_eager_calls_after_refills(lib, query_len, plan_in_graph):
    step = DecodeStep(lib, query_len, plan_in_graph)
    step.capture()
    assert step.out.shape == (BATCH, query_len, HEADS_Q, HEAD_SIZE_V)
    assert step.lse.shape == (BATCH, HEADS_Q, query_len)
    previous = None
    for i, seqlens in enumerate(STEPS):
        host = host_inputs(seqlens, query_len, seed=i)
        want_out, want_lse = eager(lib, host, query_len)
        step.refill(host)
        step.graph.replay()  # ordered after the refills on the same stream: no synchronisation between
        got_out, got_lse = step.out.cpu(), step.lse.cpu()
        assert_identical(got_out, want_out, f"step {i} {seqlens} out")
        assert_identical(got_lse, want_lse, f"step {i} {seqlens} lse")
        for b, n in enumerate(seqlens):
            if n == 0:
                assert torch.all(got_out[b] == 0), "a sequence without keys gets a zero output"
        if previous is not None:
            assert not torch.equal(got_out, previous), "the replay returned the previous step's output"
        previous = got_out
    # A replay without a refill recomputes the same step.
    step.graph.replay()
    assert_identical(step.out.cpu(), previous, "repeated replay")


def test_replay_runs_on_the_current_stream(lib):
    """A replay is ordered with other work of its stream: refills on a side stream take effect
    only after that stream is waited for."""
    step = DecodeStep(lib, 1, plan_in_graph=False)
    step.capture()
    side = torch.cuda.Stream()
    host = host_inputs([150, 40], 1, seed=7)
    want_out, want_lse = eager(lib, host, 1)
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        step.refill(host)
    torch.cuda.current_stream().wait_stream(side)
    step.graph.replay()
    torch.cuda.current_stream().synchronize()
    assert_identical(step.out.cpu(), want_out, "out")
    assert_identical(step.lse.cpu(), want_lse, "lse")


def test_shapes_fixed_by_batch_heads_and_query_tokens(lib):
    """The plan's shape depends on the heads and query tokens only, not on the key lengths,
    so one set of plan buffers serves every step of a captured batch."""
    seqlens = torch.tensor([0, 5000], dtype=torch.int32).cuda()
    shapes = set()
    for lengths in ([0, 5000], [1, 1], [64, 4095]):
        seqlens.copy_(torch.tensor(lengths, dtype=torch.int32))
        metadata, num_splits = lib.get_mla_metadata(seqlens, 2 * HEADS_Q, HEADS_K)
        shapes.add((tuple(metadata.shape), tuple(num_splits.shape)))
    assert len(shapes) == 1
    (metadata_shape, splits_shape), = shapes
    assert splits_shape == (BATCH + 1,)
    assert metadata_shape[1] == 8


def test_layers_share_a_plan_made_on_a_side_stream_inside_the_graph(lib):
    """Two layers (two caches) in one graph, their plan computed on a forked stream that the
    capturing stream joins before the first layer: the way engines overlap the plan."""
    layers = 2
    first = host_inputs(STEPS[0], 1, seed=50)
    buf = {name: t.cuda() for name, t in first.items()}
    caches = [buf["kcache"]] + [buf["kcache"].clone() for _ in range(layers - 1)]  # device-to-device copies

    def forward():
        side = torch.cuda.Stream()
        side.wait_stream(torch.cuda.current_stream())
        with torch.cuda.stream(side):
            plan = lib.get_mla_metadata(buf["seqlens_k"], HEADS_Q // HEADS_K, HEADS_K)
        torch.cuda.current_stream().wait_stream(side)
        return [lib.mha_fwd_kvcache_mla(buf["q"], k, buf["seqlens_k"], buf["block_table"], *plan) for k in caches]

    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        outs = forward()
    for i, seqlens in enumerate([[70, 128], [0, 191]]):
        host = host_inputs(seqlens, 1, seed=60 + i)
        for name, t in host.items():
            if name != "kcache":
                buf[name].copy_(t)
        layer_caches = [host["kcache"]] + [torch.roll(host["kcache"], j, dims=0) for j in range(1, layers)]
        for dst, src in zip(caches, layer_caches):
            dst.copy_(src)
        graph.replay()
        for layer, (out, lse) in enumerate(outs):
            want_out, want_lse = eager(lib, dict(host, kcache=layer_caches[layer]), 1)
            assert_identical(out.cpu(), want_out, f"step {i} layer {layer} out")
            assert_identical(lse.cpu(), want_lse, f"step {i} layer {layer} lse")
