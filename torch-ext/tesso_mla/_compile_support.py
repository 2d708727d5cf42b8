"""Fake (meta) implementations of the operators and their functional twins, for torch.compile.

They compute what the CUDA kernels return -- shapes, strides, dtypes and devices -- from
the arguments alone, mirroring the shape logic of ``tesso_mla/tesso_mla_api.cu``, and refuse
what the host operators refuse before any shape is known. No data is read.
"""
from __future__ import annotations

from typing import List, Optional

import torch

_METADATA_WORDS = 8     # int32 words per plan row
_QUERY_TILE_ROWS = 64   # packed query rows per attention block


def _sm_count() -> int:
    # get_mla_metadata sizes the plan by the device current at the call.
    if not torch.cuda.is_available():
        raise RuntimeError("get_mla_metadata: the plan size depends on the CUDA device, and none is available")
    return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count


def num_partitions(num_heads_per_head_k: int, num_heads_k: int) -> int:
    """Plan rows get_mla_metadata makes on the current device."""
    torch._check(num_heads_k > 0, lambda: f"get_mla_metadata: num_heads_k must be positive, got {num_heads_k}")
    q_tiles = -(-num_heads_per_head_k // _QUERY_TILE_ROWS)
    torch._check(
        q_tiles > 0,
        lambda: f"get_mla_metadata: num_heads_per_head_k must be positive, got {num_heads_per_head_k}",
    )
    sms = _sm_count()
    rows = (sms // num_heads_k) // q_tiles
    torch._check(
        rows > 0,
        lambda: f"get_mla_metadata: no plan row fits the device: {num_heads_k} KV heads x {q_tiles} query "
        f"tiles of 64 rows exceed its {sms} multiprocessors",
    )
    return rows


def get_mla_metadata_fake(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> List[torch.Tensor]:
    torch._check(seqlens_k.dtype == torch.int32, lambda: "seqlens_k must have dtype int32")
    rows = num_partitions(num_heads_per_head_k, num_heads_k)
    batch = seqlens_k.size(0)
    metadata = seqlens_k.new_empty((rows, _METADATA_WORDS))
    num_splits = seqlens_k.new_empty((batch + 1,))
    return [metadata, num_splits]


def mha_fwd_kvcache_mla_fake(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache_: Optional[torch.Tensor],
    head_size_v: int,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    softmax_scale: float,
    is_causal_: bool,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
) -> List[torch.Tensor]:
    torch._check(kcache.dtype == q.dtype, lambda: "query and key must have the same dtype")
    torch._check(
        q.dim() == 4, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)"
    )
    batch, query_len, heads_q, _ = q.shape
    heads_k = kcache.size(2)
    torch._check(batch > 0, lambda: "batch size must be postive")
    torch._check(
        heads_k != 0 and heads_q % heads_k == 0,
        lambda: "Number of heads in key/value must divide number of heads in query",
    )
    for name, t in (("kcache", kcache), ("vcache", vcache_), ("seqlens_k", seqlens_k), ("block_table", block_table),
                    ("tile_scheduler_metadata", tile_scheduler_metadata), ("num_splits", num_splits)):
        torch._check(
            t is None or t.device == q.device,
            lambda: f"mha_fwd_kvcache_mla: {name} is on {t.device} but q is on {q.device}; every tensor argument "
            "must be on q's device",
        )
    group = heads_q // heads_k
    rows = query_len * group
    # The kernel writes packed rows (row r = query position r // group, head r % group of the
    # KV head); the operator hands back views in the caller's head order, as here.
    out = q.new_empty((batch, rows, heads_k, head_size_v))
    lse = q.new_empty((batch, heads_k, rows), dtype=torch.float32)
    out = (
        out.view(batch, query_len, group, heads_k, head_size_v)
        .transpose(2, 3)
        .reshape(batch, query_len, heads_q, head_size_v)
    )
    lse = lse.view(batch, heads_k, query_len, group).transpose(2, 3).reshape(batch, heads_q, query_len)
    return [out, lse]




# Functionalization (AOTAutograd, under torch.compile) takes no operator whose schema marks
# arguments as written, and the library's schemas do although the operators only read
# them. Each operator therefore gets a functional twin in a namespace of the package's own:
# same arguments, no written ones, its CUDA kernel calling the operator. While
# functionalizing, the operator becomes its twin, so compiled graphs hold the twin.
_TWIN_SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, Tensor seqlens_k, "
        "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
        "Tensor num_splits) -> Tensor[]"
    ),
}
_FAKES = {"get_mla_metadata": get_mla_metadata_fake, "mha_fwd_kvcache_mla": mha_fwd_kvcache_mla_fake}
_libraries: List[torch.library.Library] = []


def twin_namespace(build_name: str) -> str:
    return f"{build_name}_functional"


def _unwrap(arg):
    if isinstance(arg, torch.Tensor) and torch._is_functional_tensor(arg):
        torch._sync(arg)
        return torch._from_functional_tensor(arg)
    return arg


def _as_twin(twin):
    def functionalize(*args, **kwargs):
        inner = [_unwrap(a) for a in args]
        inner_kwargs = {k: _unwrap(v) for k, v in kwargs.items()}
        with torch._C._ExcludeDispatchKeyGuard(torch._C.DispatchKeySet(torch._C.DispatchKey.Functionalize)):
            outs = twin(*inner, **inner_kwargs)
        return [torch._to_functional_tensor(o) for o in outs]

    return functionalize


def register(build_name: str) -> None:
    """Registers the fakes of the library named build_name, and the functional twins."""
    ops = getattr(torch.ops, build_name)
    twin_ns = twin_namespace(build_name)
    twin_lib = torch.library.Library(twin_ns, "DEF")
    op_lib = torch.library.Library(build_name, "IMPL")
    for name, schema in _TWIN_SCHEMAS.items():
        op = getattr(ops, name).default
        torch.library.register_fake(f"{build_name}::{name}", _FAKES[name])
        twin_lib.define(schema)
        twin_lib.impl(name, lambda *args, _op=op, **kwargs: _op(*args, **kwargs), "CUDA")
        torch.library.register_fake(f"{twin_ns}::{name}", _FAKES[name])
        op_lib.impl(name, _as_twin(getattr(getattr(torch.ops, twin_ns), name).default), "Functionalize")
    _libraries.extend([twin_lib, op_lib])
