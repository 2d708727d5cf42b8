"""mha_fwd_kvcache_mla argument errors: the 32 checks, in their order, with their exact messages."""
import gc
import os

import pytest
import torch

from conftest import needs_device, run_python

STD = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def valid_args(dtype=torch.bfloat16, head_size=576, batch=2, num_heads_q=16, num_heads_k=1, query_len=1):
    dev = "cuda"
    q = torch.zeros(batch, query_len, num_heads_q, head_size, dtype=dtype).to(dev)
    kcache = torch.zeros(4, 64, num_heads_k, head_size, dtype=dtype).to(dev)
    seqlens = torch.tensor([10] * batch, dtype=torch.int32).to(dev)
    block_table = torch.zeros(batch, 2, dtype=torch.int32).to(dev)
    metadata = torch.zeros(4, 8, dtype=torch.int32).to(dev)
    num_splits = torch.zeros(batch + 1, dtype=torch.int32).to(dev)
    return dict(q=q, kcache=kcache, vcache_=None, head_size_v=512, seqlens_k=seqlens, block_table=block_table,
                softmax_scale=0.04, is_causal_=False, tile_scheduler_metadata=metadata, num_splits=num_splits)


ORDER = ["q", "kcache", "vcache_", "head_size_v", "seqlens_k", "block_table", "softmax_scale", "is_causal_",
         "tile_scheduler_metadata", "num_splits"]


def call(ops, args):
    return ops.mha_fwd_kvcache_mla(*[args[k] for k in ORDER])


def with_(**changes):
    def make():
        args = valid_args()
        for key, value in changes.items():
            args[key] = value(args) if callable(value) else value
        return args
    return make


def cuda(t):
    return t.to("cuda")


# (number, how to break the arguments, exact message); each case passes every earlier check.
CASES = [
    (2, with_(kcache=lambda a: cuda(torch.zeros(4, 64, 1, 576, dtype=torch.half))), "query and key must have the same dtype"),
    # q on the CPU with CUDA caches still dispatches to the CUDA kernel (the highest key wins).
    (3, with_(q=lambda a: a["q"].cpu()), "q must be on CUDA"),
    (4, with_(kcache=lambda a: a["kcache"].cpu()), "kcache must be on CUDA"),
    (5, with_(vcache_=lambda a: a["kcache"].cpu()[..., :512]), "vcache must be on CUDA"),
    (6, with_(q=lambda a: cuda(torch.zeros(2, 1, 16, 1152, dtype=torch.bfloat16))[..., ::2]),
     "Input tensor must have contiguous last dimension"),
    (7, with_(kcache=lambda a: cuda(torch.zeros(4, 64, 1, 1152, dtype=torch.bfloat16))[..., ::2]),
     "Input tensor must have contiguous last dimension"),
    (8, with_(vcache_=lambda a: cuda(torch.zeros(4, 64, 1, 1024, dtype=torch.bfloat16))[..., ::2]),
     "Input tensor must have contiguous last dimension"),
    (9, with_(block_table=lambda a: a["block_table"].cpu()), "block_table must be on CUDA"),
    (10, with_(block_table=lambda a: cuda(torch.zeros(2, 2, dtype=torch.int64))), "block_table must have dtype torch.int32"),
    (11, with_(block_table=lambda a: cuda(torch.zeros(2, 4, dtype=torch.int32))[:, ::2]),
     "block_table must have contiguous last dimension"),
    (12, with_(q=lambda a: cuda(torch.zeros(2, 1, 16, 572, dtype=torch.bfloat16)),
               kcache=lambda a: cuda(torch.zeros(4, 64, 1, 572, dtype=torch.bfloat16))),
     "head_size should be a multiple of 8"),
    (13, with_(head_size_v=500), "head_size_v should be a multiple of 32"),
    (14, with_(q=lambda a: cuda(torch.zeros(0, 1, 16, 576, dtype=torch.bfloat16))), "batch size must be postive"),
    (15, with_(q=lambda a: cuda(torch.zeros(2, 1, 3, 576, dtype=torch.bfloat16)),
               kcache=lambda a: cuda(torch.zeros(4, 64, 2, 576, dtype=torch.bfloat16))),
     "Number of heads in key/value must divide number of heads in query"),
    (15, with_(kcache=lambda a: cuda(torch.zeros(4, 64, 0, 576, dtype=torch.bfloat16))),
     "Number of heads in key/value must divide number of heads in query"),
    (16, with_(q=lambda a: cuda(torch.zeros(2, 16, 576, dtype=torch.bfloat16))),
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    (17, with_(kcache=lambda a: cuda(torch.zeros(4, 64, 1, 576, 1, dtype=torch.bfloat16))),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    (18, with_(vcache_=lambda a: a["kcache"][..., :256]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    (19, with_(block_table=lambda a: cuda(torch.zeros(3, 2, dtype=torch.int32))),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    (20, with_(seqlens_k=lambda a: cuda(torch.full((2,), 10, dtype=torch.int64))), "seqlens_k must have dtype int32"),
    (21, with_(seqlens_k=lambda a: a["seqlens_k"].cpu()), "seqlens_k must be on CUDA"),
    (22, with_(seqlens_k=lambda a: cuda(torch.zeros(4, dtype=torch.int32))[::2]), "seqlens_k must be contiguous"),
    (23, with_(seqlens_k=lambda a: cuda(torch.zeros(2, 1, dtype=torch.int32))), "seqlens_k must have shape (batch_size)"),
    (24, with_(tile_scheduler_metadata=lambda a: cuda(torch.zeros(4, 8, dtype=torch.int64))),
     "tile_scheduler_metadata must have dtype int32"),
    (25, with_(tile_scheduler_metadata=lambda a: cuda(torch.zeros(4, 7, dtype=torch.int32))),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + STD),
    (26, with_(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].cpu()),
     "tile_scheduler_metadata must be on CUDA"),
    (27, with_(tile_scheduler_metadata=lambda a: cuda(torch.zeros(8, 8, dtype=torch.int32))[::2]),
     "tile_scheduler_metadata must be contiguous"),
    (28, with_(num_splits=lambda a: cuda(torch.zeros(3, dtype=torch.int64))), "num_splits must have dtype int32"),
    (29, with_(num_splits=lambda a: a["num_splits"].cpu()), "num_splits must be on CUDA"),
    (30, with_(num_splits=lambda a: cuda(torch.zeros(6, dtype=torch.int32))[::2]), "num_splits must be contiguous"),
    (31, lambda: valid_args(head_size=512), "Expected head_size == 576 to be true, but got false." + STD),
    (32, lambda: valid_args(dtype=torch.float32), "Unsupported tensor dtype for query"),
]


@needs_device
@pytest.mark.parametrize("number, make, message", CASES, ids=[f"check{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_argument_errors_in_order(ops, number, make, message):
    args = make()
    gc.collect()
    before = torch.cuda.memory_allocated()
    with pytest.raises(RuntimeError) as info:
        call(ops, args)
    assert str(info.value) == message
    # Whatever the operator allocated before failing is released again.
    assert torch.cuda.memory_allocated() == before


@needs_device
def test_missing_dimensions_raise_dimension_errors(ops):
    args = valid_args()
    args["block_table"] = cuda(torch.zeros(2, dtype=torch.int32))
    with pytest.raises(IndexError, match="Dimension out of range"):
        call(ops, args)


@needs_device
def test_a_num_splits_of_any_length_passes_every_check(ops):
    args = valid_args(head_size=512)
    args["num_splits"] = cuda(torch.zeros(1, dtype=torch.int32))
    with pytest.raises(RuntimeError, match="head_size == 576"):
        call(ops, args)


@needs_device
@pytest.mark.parametrize("capability", ["8.0", "9.1", "10.0"])
def test_capability_other_than_9_0_is_refused_first(capability):
    if not os.environ.get("LD_PRELOAD", "").count("libcudart"):
        pytest.skip("capability is set only on the emulated device")
    code = (
        "import torch, tesso_mla\n"
        "q = torch.zeros(2, 3, dtype=torch.float32).cuda()  # malformed on purpose\n"
        "try:\n"
        "    tesso_mla.ops.mha_fwd_kvcache_mla(q, q.cpu(), None, 7, q, q, 1.0, True, q, q)\n"
        "except RuntimeError as e:\n"
        "    print('MSG:' + str(e))\n"
    )
    out = run_python(code, {"HOPPER_EMU_CC": capability})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MSG:Expected is_sm90 to be true, but got false." + STD


@needs_device
def test_launcher_refuses_more_than_160_plan_rows(ops):
    args = valid_args()
    rows = torch.zeros(161, 8, dtype=torch.int32)
    rows[:, 2] = -1  # every row empty
    args["tile_scheduler_metadata"] = cuda(rows)
    with pytest.raises(RuntimeError) as info:
        call(ops, args)
    assert str(info.value) == "params.num_partitions <= 160"
    torch.cuda.synchronize()
