"""emu/tools/profile_table.py on a small file of profile records."""
import json
import pathlib
import subprocess
import sys

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "profile_table.py"


def record(kernel, us, grid=(132, 1, 1), memory=0.5):
    return {"kernel": kernel, "grid": list(grid), "block": [256, 1, 1], "dynamic_smem": 1024, "registers": 40,
            "blocks_per_sm": 8, "cycles": int(us * 1980), "us": us, "dram_read_bytes": 2_000_000,
            "dram_write_bytes": 1_000_000, "l2_hit_rate": 0.25, "tensor_flops": 0, "tensor_busy": 0.0,
            "issue_use": 0.1, "sm_busy_max_us": us, "sm_busy_mean_us": us / 2, "busiest_sm_bound": "alu",
            "stalls": {"wgmma": 0.0, "memory": memory, "barrier": 0.2, "register": 0.1, "pipe": 0.0, "issue": 0.0}}


def run(tmp_path, records, *args):
    path = tmp_path / "profile.jsonl"
    path.write_text("".join(json.dumps(r) + "\n" for r in records))
    out = subprocess.run([sys.executable, str(TOOL), *args, str(path)], capture_output=True, text=True)
    return out.returncode, out.stdout.splitlines(), out.stderr


def test_one_row_per_launch_with_short_names_and_top_stalls(tmp_path):
    name = "void ns::(anonymous namespace)::copy_kernel<float, 4>(float const*, float*, unsigned long)"
    rc, lines, _ = run(tmp_path, [record(name, 10.0), record("plain_kernel", 2.5, grid=(4, 2, 1), memory=0.1)])
    assert rc == 0
    assert len(lines) == 3
    first = lines[1].split()
    assert first[0] == "copy_kernel" and first[1] == "132x1x1" and first[6] == "10.00"
    assert "3.00" in first  # DRAM MB read + written
    assert lines[1].split("  ")[-1].strip() == "memory 50% barrier 20% register 10%"
    assert lines[1].split("  ")[-2].split()[-1] == "alu"  # what bounds the busiest SM
    assert lines[2].split()[:2] == ["plain_kernel", "4x2x1"]
    assert lines[2].split("  ")[-1].strip() == "barrier 20% memory 10% register 10%"


def test_by_kernel_averages_launches_of_the_same_shape(tmp_path):
    rc, lines, _ = run(tmp_path, [record("k", 10.0), record("k", 20.0), record("k", 5.0, grid=(8, 1, 1))],
                       "--by-kernel")
    assert rc == 0
    rows = [l.split() for l in lines[1:]]
    assert [(r[1], r[6], r[-1]) for r in rows] == [("132x1x1", "15.00", "2"), ("8x1x1", "5.00", "1")]


def test_a_line_that_is_not_a_record_is_reported(tmp_path):
    path = tmp_path / "bad.jsonl"
    path.write_text(json.dumps(record("k", 1.0)) + "\nnot json\n")
    out = subprocess.run([sys.executable, str(TOOL), str(path)], capture_output=True, text=True)
    assert out.returncode != 0 and "bad.jsonl:2" in out.stderr
