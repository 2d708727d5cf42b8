"""get_mla_metadata on a CUDA device (real or emulated): checks, sizing, plan contents, device switch."""
import os
import pathlib
import random
import subprocess

import pytest
import torch

from conftest import ROOT, needs_device, run_python

CHECK_2 = ("Expected seqlens_k.is_contiguous() to be true, but got false.  (Could this error message be improved?  "
           "If so, please report an enhancement request to PyTorch.)")
CHECK_3 = ("Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false.  (Could this error message be "
           "improved?  If so, please report an enhancement request to PyTorch.)")
PLAN_CLI = ROOT / "build" / "host-tests" / "plan_walk_cli"


def cuda_kernel_of(ops):
    """Calls the CUDA kernel of the operator directly, bypassing the device-based dispatch."""
    op = ops.get_mla_metadata.default
    keys = torch._C.DispatchKeySet(torch._C.DispatchKey.CUDA)
    return lambda *args: op.redispatch(keys, *args)


@pytest.mark.parametrize(
    "make",
    [
        lambda: torch.zeros(8, dtype=torch.int32),
        lambda: torch.zeros(8, 2, dtype=torch.int64).t(),  # also non-contiguous and not int32
    ],
    ids=["cpu", "cpu-noncontiguous-int64"],
)
def test_check_1_cpu_tensor(ops, make):
    with pytest.raises(RuntimeError) as info:
        cuda_kernel_of(ops)(make(), 128, 1)
    assert str(info.value) == "seqlens_k must be on CUDA"


@needs_device
@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: torch.zeros(4, 2, dtype=torch.int64).cuda().t(), CHECK_2),
        (lambda: torch.zeros(8, 2, dtype=torch.int32).cuda()[:, 0], CHECK_2),
        (lambda: torch.zeros(8, dtype=torch.int64).cuda(), CHECK_3),
        (lambda: torch.zeros(8, dtype=torch.float32).cuda(), CHECK_3),
    ],
    ids=["noncontig-int64", "noncontig-int32", "int64", "float32"],
)
def test_checks_2_and_3(ops, make, message):
    seqlens = make()
    with pytest.raises(RuntimeError) as info:
        ops.get_mla_metadata(seqlens, 128, 1)
    assert str(info.value) == message


def sm_count():
    return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count


@needs_device
@pytest.mark.parametrize(
    "rows_per_kv_head, num_heads_k",
    [(1, 1), (16, 1), (64, 1), (65, 1), (128, 1), (256, 1), (128, 2), (16, 8), (128, 4)],
)
def test_plan_shapes_follow_the_multiprocessor_count(ops, rows_per_kv_head, num_heads_k):
    seqlens = torch.tensor([5, 300, 0], dtype=torch.int32).cuda()
    metadata, num_splits = ops.get_mla_metadata(seqlens, rows_per_kv_head, num_heads_k)
    expected_rows = (sm_count() // num_heads_k) // ((rows_per_kv_head + 63) // 64)
    assert metadata.shape == (expected_rows, 8)
    assert num_splits.shape == (4,)
    for t in (metadata, num_splits):
        assert t.dtype == torch.int32 and t.is_contiguous() and t.device == seqlens.device


EMULATED_SIZING = [
    # multiprocessors, rows per KV head, KV heads, plan rows
    (132, 1, 1, 132), (132, 16, 1, 132), (132, 64, 1, 132), (132, 65, 1, 66), (132, 128, 1, 66),
    (132, 128, 2, 33), (132, 16, 8, 16), (114, 128, 1, 57), (114, 1, 1, 114),
]


@needs_device
def test_sizing_table_on_emulated_multiprocessor_counts():
    if not os.environ.get("LD_PRELOAD", "").count("libcudart"):
        pytest.skip("multiprocessor counts are set only on the emulated device")
    for sms in sorted({row[0] for row in EMULATED_SIZING}):
        cases = [row[1:] for row in EMULATED_SIZING if row[0] == sms]
        code = (
            "import torch, tesso_mla\n"
            "s = torch.tensor([100, 5000, 7], dtype=torch.int32).cuda()\n"
            f"for q, k, rows in {cases!r}:\n"
            "    m, n = tesso_mla.ops.get_mla_metadata(s, q, k)\n"
            "    assert tuple(m.shape) == (rows, 8), (q, k, m.shape)\n"
            "print('ok')\n"
        )
        out = run_python(code, {"HOPPER_EMU_SM_COUNT": str(sms)})
        assert out.returncode == 0 and "ok" in out.stdout, out.stderr


@needs_device
@pytest.mark.parametrize(
    "rows_per_kv_head, num_heads_k, fragment",
    [
        (128, 0, "num_heads_k must be positive"),
        (128, -1, "num_heads_k must be positive"),
        (0, 1, "num_heads_per_head_k must be positive"),
        (-64, 1, "num_heads_per_head_k must be positive"),
        (128, 10_000, "no plan row fits the device"),
        (64 * 100_000, 1, "no plan row fits the device"),
    ],
)
def test_layouts_that_cannot_be_planned_are_refused(ops, rows_per_kv_head, num_heads_k, fragment):
    seqlens = torch.zeros(3, dtype=torch.int32).cuda()
    with pytest.raises(RuntimeError, match=fragment):
        ops.get_mla_metadata(seqlens, rows_per_kv_head, num_heads_k)


def host_plan(seqlens, num_partitions):
    assert PLAN_CLI.exists(), f"build the host tests first ({PLAN_CLI})"
    text = f"{num_partitions} {len(seqlens)} " + " ".join(map(str, seqlens))
    out = subprocess.run([str(PLAN_CLI)], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    return [int(w) for w in out[0].split()], [int(w) for w in out[1].split()]


# Uniform batches over many partitions, where the plan keeps every sequence whole: one whose
# whole budget is among the first candidates the kernel tries, and one (200 x 8192 keys over
# 132 partitions) whose budget lies beyond them, in the kernel's second search.
WHOLE_PLAN_BATCHES = [([1024] * 64, 64), ([1024] * 32, 128), ([8192] * 200, 64)]
# An imbalanced batch over 33 partitions, which takes the light plan: every row busy (charging
# each piece the full constant would leave 3 of them empty).
LIGHT_PLAN_BATCHES = [([20480] + [2048] * 5, 256)]


@needs_device
def test_kernel_plan_equals_the_host_walk_word_for_word(ops):
    rng = random.Random(7)
    trials = []
    for _ in range(12):
        batch = rng.choice([1, 2, 5, 37, 300, 1000, 4095])
        long_tail = rng.choice([64, 4096, 65536])
        lengths = [0 if rng.random() < 0.1 else rng.randint(1, long_tail) for _ in range(batch)]
        trials.append((lengths, rng.choice([1, 16, 64, 128, 256])))
    whole_plans = light_plans = 0
    for trial, (lengths, q_rows) in enumerate(trials + WHOLE_PLAN_BATCHES + LIGHT_PLAN_BATCHES):
        batch = len(lengths)
        seqlens = torch.tensor(lengths, dtype=torch.int32).cuda()
        metadata, num_splits = ops.get_mla_metadata(seqlens, q_rows, 1)
        rows, splits = host_plan(lengths, metadata.shape[0])
        assert metadata.cpu().flatten().tolist() == rows, (trial, batch)
        assert num_splits.cpu().tolist() == splits, (trial, batch)
        whole_plans += (lengths, q_rows) in WHOLE_PLAN_BATCHES and splits[-1] == batch
        busy_rows = sum(row[2] >= row[0] for row in metadata.cpu().tolist())
        light_plans += (lengths, q_rows) in LIGHT_PLAN_BATCHES and busy_rows == metadata.shape[0] == 33
    assert whole_plans == len(WHOLE_PLAN_BATCHES)
    assert light_plans == len(LIGHT_PLAN_BATCHES)


@needs_device
def test_batch_bounds(ops):
    ok = torch.full((4095,), 70, dtype=torch.int32).cuda()
    metadata, num_splits = ops.get_mla_metadata(ok, 128, 1)
    assert num_splits.shape == (4096,)
    assert num_splits.cpu()[-1].item() >= 4095
    too_many = torch.full((4096,), 70, dtype=torch.int32).cuda()
    torch.cuda.synchronize()
    with pytest.raises(RuntimeError) as info:
        ops.get_mla_metadata(too_many, 128, 1)
    assert str(info.value) == "params.batch_size < MaxBatchSize"


@needs_device
def test_empty_batch(ops):
    metadata, num_splits = ops.get_mla_metadata(torch.zeros(0, dtype=torch.int32).cuda(), 128, 1)
    assert num_splits.cpu().tolist() == [0]
    assert metadata.shape[1] == 8
    assert all(row[2] < row[0] for row in metadata.cpu().tolist())  # every row empty


@needs_device
def test_two_dimensional_seqlens_is_a_batch_of_rows(ops):
    seqlens = torch.full((3, 2), 64, dtype=torch.int32).cuda()
    _, num_splits = ops.get_mla_metadata(seqlens, 128, 1)
    assert num_splits.shape == (4,)


@needs_device
def test_device_switch_on_two_devices():
    if torch.cuda.device_count() < 2 and not os.environ.get("LD_PRELOAD", "").count("libcudart"):
        pytest.skip("needs two devices")
    code = r"""
import torch, tesso_mla
assert torch.cuda.device_count() == 2
torch.cuda.set_device(0)
s1 = torch.tensor([100, 200], dtype=torch.int32).to("cuda:1")
m, n = tesso_mla.ops.get_mla_metadata(s1, 128, 1)
assert torch.cuda.current_device() == 0
assert m.device == s1.device and n.device == s1.device
assert m.shape[0] == torch.cuda.get_device_properties(0).multi_processor_count // 2
torch.cuda.synchronize(1)
assert n.cpu().tolist()[0] == 0
bad = torch.zeros(4, dtype=torch.int64).to("cuda:1")
try:
    tesso_mla.ops.get_mla_metadata(bad, 128, 1)
    raise SystemExit("no error")
except RuntimeError:
    pass
assert torch.cuda.current_device() == 0
big = torch.zeros(4096, dtype=torch.int32).to("cuda:1")
try:
    tesso_mla.ops.get_mla_metadata(big, 128, 1)
    raise SystemExit("no error")
except RuntimeError:
    pass
assert torch.cuda.current_device() == 0
print("ok")
"""
    extra = {"HOPPER_EMU_DEVICE_COUNT": "2"} if os.environ.get("LD_PRELOAD") else {}
    out = run_python(code, extra)
    assert out.returncode == 0 and "ok" in out.stdout, out.stdout + out.stderr


@needs_device
def test_launch_on_a_device_without_an_image_ends_the_process():
    if not os.environ.get("LD_PRELOAD", "").count("libcudart"):
        pytest.skip("capability is set only on the emulated device")
    code = (
        "import torch, tesso_mla\n"
        "s = torch.tensor([1, 2], dtype=torch.int32).cuda()\n"
        "tesso_mla.ops.get_mla_metadata(s, 128, 1)\n"
        "print('returned')\n"
    )
    out = run_python(code, {"HOPPER_EMU_CC": "8.0"})
    assert out.returncode == 1, out.stderr
    assert "returned" not in out.stdout
    lines = [l for l in out.stderr.splitlines() if l.startswith("CUDA error (")]
    assert len(lines) == 1, out.stderr
    assert lines[0].startswith("CUDA error (") and "tesso_mla/tesso_fwd_mla_metadata.cu:" in lines[0]
    assert lines[0].endswith("): no kernel image is available for execution on the device")
