"""tesso_mla: multi-head latent attention decode over a paged KV cache on Hopper GPUs.

Importing the package loads the extension library, which registers its operators with the
PyTorch dispatcher under the library's build-time name (``torch.ops.<BUILD_NAME>``), and adds
their fake implementations (output shapes only) so that ``torch.compile`` traces them.
"""
from __future__ import annotations

import importlib
from typing import List, Optional, Tuple

import torch

from . import _compile_support
from ._build_name import BUILD_NAME

_library = importlib.import_module(f"{__name__}.{BUILD_NAME}")
ops = getattr(torch.ops, BUILD_NAME)
_compile_support.register(BUILD_NAME)

__all__ = ["BUILD_NAME", "ops", "get_mla_metadata", "mha_fwd_kvcache_mla"]


def get_mla_metadata(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Tile-scheduler plan for one set of key lengths.

    Args:
        seqlens_k: int32 CUDA tensor [batch_size], the key length of every sequence.
        num_heads_per_head_k: packed query rows per KV head of the forward call
            (query tokens per sequence x query heads per KV head).
        num_heads_k: KV heads of the forward call.

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: int32 [num_partitions, 8] and int32
        [batch_size + 1] on the device of ``seqlens_k``, written on the current stream.
        Pass both to every forward call made with the same key lengths.
    """
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return metadata, num_splits


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    *,
    vcache: Optional[torch.Tensor] = None,
    head_size_v: int = 512,
    softmax_scale: Optional[float] = None,
    causal: bool = False,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Decode attention of one step over the paged latent cache.

    Args:
        q: [batch_size, query_len, num_heads_q, 576], bfloat16 or float16, on a Hopper GPU.
        kcache: [num_blocks, 64, num_heads_k, 576], q's dtype: the paged latent cache.
        seqlens_k: int32 [batch_size], keys per sequence.
        block_table: int32 [batch_size, max_num_blocks_per_seq], the pages of each sequence in order.
        tile_scheduler_metadata, num_splits: the plan of :func:`get_mla_metadata` for the same
            ``seqlens_k``, made with ``num_heads_per_head_k = query_len * num_heads_q // num_heads_k``.
        vcache: the value cache; it must start at kcache's first element (for example
            ``kcache[..., :512]``). Default: the key cache's leading ``head_size_v`` columns.
        head_size_v: value head size (512).
        softmax_scale: factor applied to q.k before the softmax; default ``576 ** -0.5``.
        causal: causal masking aligned to the end of the key sequence (ignored for one query token).

    Returns:
        ``(out, lse)``: out [batch_size, query_len, num_heads_q, head_size_v] in q's dtype and
        lse float32 [batch_size, num_heads_q, query_len], the natural log-sum-exp of the scaled scores.
    """
    if softmax_scale is None:
        softmax_scale = q.shape[-1] ** -0.5
    out, lse = ops.mha_fwd_kvcache_mla(
        q, kcache, vcache, head_size_v, seqlens_k, block_table, float(softmax_scale), bool(causal),
        tile_scheduler_metadata, num_splits,
    )
    return out, lse
