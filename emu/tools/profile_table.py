#!/usr/bin/env python3
"""Prints a file of HOPPER_EMU_PROFILE records (one JSON object per launch) as a table.

  emu/tools/profile_table.py profile.jsonl            one row per launch
  emu/tools/profile_table.py --by-kernel profile.jsonl  launches of a kernel averaged
"""
import argparse
import json
import re
import sys

STALLS = ("wgmma", "memory", "barrier", "register", "pipe", "issue")


def short_name(name, width):
    # Drop argument lists and template arguments, keep the last qualified component.
    base = name.replace("(anonymous namespace)", "anon").split("(")[0]
    depth, out = 0, []
    for ch in base:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    base = re.sub(r"^void ", "", "".join(out).strip())
    base = base.split("::")[-1] or name
    return base[:width]


def load(path):
    records = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            try:
                records.append(json.loads(line))
            except json.JSONDecodeError as e:
                sys.exit(f"{path}:{n}: not a profile record ({e})")
    return records


def average(records):
    groups = {}
    for r in records:
        key = (r["kernel"], tuple(r["grid"]), tuple(r["block"]), r["dynamic_smem"])
        groups.setdefault(key, []).append(r)
    out = []
    for rs in groups.values():
        avg = dict(rs[0])
        for k, v in rs[0].items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                avg[k] = sum(r[k] for r in rs) / len(rs)
        avg["stalls"] = {s: sum(r["stalls"][s] for r in rs) / len(rs) for s in STALLS}
        avg["launches"] = len(rs)
        out.append(avg)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file")
    ap.add_argument("--by-kernel", action="store_true", help="average the launches of each kernel and shape")
    ap.add_argument("--name-width", type=int, default=28)
    args = ap.parse_args()
    records = load(args.file)
    if args.by_kernel:
        records = average(records)
    w = args.name_width
    head = (f"{'kernel':<{w}} {'grid':>12} {'block':>5} {'smem':>6} {'regs':>4} {'b/SM':>4} {'us':>8} {'DRAM MB':>9} "
            f"{'L2 hit':>6} {'TFLOP':>7} {'tensor':>6} {'issue':>5} {'SM max/mean us':>15} {'bound':>8}  "
            f"stalls (share of warp-cycles)")
    if args.by_kernel:
        head += "  launches"
    print(head)
    for r in records:
        grid = "x".join(str(int(g)) for g in r["grid"])
        block = int(r["block"][0] * r["block"][1] * r["block"][2])
        dram = (r["dram_read_bytes"] + r["dram_write_bytes"]) / 1e6
        stalls = sorted(r["stalls"].items(), key=lambda kv: -kv[1])  # ties keep the record's order
        top = " ".join(f"{k} {v:.0%}" for k, v in stalls[:3] if v >= 0.005) or "-"
        line = (f"{short_name(r['kernel'], w):<{w}} {grid:>12} {block:>5} {int(r['dynamic_smem']):>6} "
                f"{r.get('registers', 0):>4.0f} {r['blocks_per_sm']:>4.0f} {r['us']:>8.2f} {dram:>9.2f} {r['l2_hit_rate']:>6.0%} "
                f"{r['tensor_flops'] / 1e12:>7.4f} {r['tensor_busy']:>6.1%} {r['issue_use']:>5.1%} "
                f"{r['sm_busy_max_us']:>7.2f}/{r['sm_busy_mean_us']:<7.2f} {r.get('busiest_sm_bound', '-'):>8}  {top}")
        if args.by_kernel:
            line += f"  {r['launches']}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
