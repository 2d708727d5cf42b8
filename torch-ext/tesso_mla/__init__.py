"""tesso_mla: multi-head latent attention decode over a paged KV cache on Hopper GPUs.

Importing the package loads the extension library, which registers its operators with the
PyTorch dispatcher under the library's build-time name (``torch.ops.<BUILD_NAME>``).
"""
from __future__ import annotations

import importlib
from typing import List, Optional, Tuple

import torch

from ._build_name import BUILD_NAME

_library = importlib.import_module(f"{__name__}.{BUILD_NAME}")
ops = getattr(torch.ops, BUILD_NAME)

__all__ = ["BUILD_NAME", "ops", "get_mla_metadata"]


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
