"""Inputs and a float32 host reference for decode attention over a paged latent cache."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List, Optional

import torch

HEAD_SIZE = 576
HEAD_SIZE_V = 512
PAGE = 64
INVALID_PAGE = 2**31 - 1  # fills unused page-table entries; the kernel must never read them


@dataclass
class Case:
    q: torch.Tensor            # [b, query_len, hq, 576] host
    kcache: torch.Tensor       # [num_blocks, 64, hk, 576] host
    block_table: torch.Tensor  # [b, max_blocks] int32 host
    seqlens: List[int]
    num_heads_k: int


def make_case(seqlens: List[int], query_len: int, num_heads_q: int, num_heads_k: int, dtype: torch.dtype,
              seed: int = 0, spare_pages: int = 3, max_blocks: Optional[int] = None) -> Case:
    gen = torch.Generator().manual_seed(seed)
    batch = len(seqlens)
    pages_per_seq = [max(1, math.ceil(n / PAGE)) for n in seqlens]
    if max_blocks is None:
        max_blocks = max(pages_per_seq) + 1
    num_blocks = sum(pages_per_seq) + spare_pages
    kcache = torch.randn(num_blocks, PAGE, num_heads_k, HEAD_SIZE, generator=gen).to(dtype)
    # Rows past every key length hold NaN: they must get no weight and must not reach the output.
    order = torch.randperm(num_blocks, generator=gen)
    block_table = torch.full((batch, max_blocks), INVALID_PAGE, dtype=torch.int32)
    cursor = 0
    for b, n in enumerate(seqlens):
        used = math.ceil(n / PAGE)
        for i in range(used):
            page = int(order[cursor])
            cursor += 1
            block_table[b, i] = page
        if n % PAGE and used:
            kcache[int(block_table[b, used - 1]), n % PAGE:] = float("nan")
    for i in range(cursor, num_blocks):  # pages no sequence uses
        kcache[int(order[i])] = float("nan")
    q = (torch.randn(batch, query_len, num_heads_q, HEAD_SIZE, generator=gen) * 0.5).to(dtype)
    return Case(q, kcache, block_table, list(seqlens), num_heads_k)


def gather_keys(case: Case, b: int, kv_head: int) -> torch.Tensor:
    n = case.seqlens[b]
    rows = []
    for i in range(math.ceil(n / PAGE)):
        rows.append(case.kcache[int(case.block_table[b, i]), :, kv_head])
    if not rows:
        return case.kcache.new_zeros(0, HEAD_SIZE)
    return torch.cat(rows)[:n]


def reference(case: Case, softmax_scale: float, causal: bool, compute_dtype=torch.float32):
    """out [b, L, hq, 512] float32 and lse [b, hq, L] (natural log); empty rows give 0 and -inf."""
    batch, query_len, num_heads_q, _ = case.q.shape
    group = num_heads_q // case.num_heads_k
    out = torch.zeros(batch, query_len, num_heads_q, HEAD_SIZE_V)
    lse = torch.full((batch, num_heads_q, query_len), float("-inf"))
    for b in range(batch):
        n = case.seqlens[b]
        for g in range(case.num_heads_k):
            keys = gather_keys(case, b, g).to(compute_dtype)
            values = keys[:, :HEAD_SIZE_V]
            qs = case.q[b, :, g * group:(g + 1) * group].to(compute_dtype)  # [L, group, 576]
            scores = torch.einsum("tmd,jd->tmj", qs, keys).float() * softmax_scale
            mask = torch.ones(query_len, n, dtype=torch.bool)
            if causal and query_len > 1:
                limit = torch.arange(query_len) + n - query_len  # position t sees keys <= n - L + t
                mask = torch.arange(n)[None, :] <= limit[:, None]
            scores = scores.masked_fill(~mask[:, None, :], float("-inf"))
            row_lse = torch.logsumexp(scores, dim=-1)  # [L, group]
            probs = torch.exp(scores - row_lse[..., None]).nan_to_num(0.0)
            if compute_dtype != torch.float32:
                probs = probs.to(compute_dtype)
            o = torch.einsum("tmj,jd->tmd", probs, values).float()
            out[b, :, g * group:(g + 1) * group] = o
            lse[b, g * group:(g + 1) * group] = row_lse.transpose(0, 1)
    return out, lse
