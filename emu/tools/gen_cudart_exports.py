#!/usr/bin/env python3
"""Generate the export table of the libcudart stand-in from real runtime libraries.

Reads the defined dynamic symbols and their version node from every library given
(the union is taken), looks each function's prototype up in the toolkit headers and
writes:
  cudart_exports.txt             one exported name per line, sorted
  cudart.map                     the linker version script (one node, named like the SONAME)
  cudart_default_entry_points.cpp  a weak definition of every export that answers
                                 cudaErrorNotSupported; the runtime's own strong
                                 definitions replace them at link time

Usage: gen_cudart_exports.py --out DIR --cuda-include DIR --internal-header FILE LIB...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def read_exports(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names, nodes = {}, set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        kind, full = parts[1], parts[2]
        name, _, node = full.partition("@")
        node = node.lstrip("@")
        if kind == "A":  # the version node's own marker symbol
            nodes.add(name)
            continue
        names[name] = kind
        if node:
            nodes.add(node)
    return names, nodes


def preprocess(cuda_include, internal_header):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "decls.cpp")
        with open(src, "w") as f:
            f.write("#include <cuda_runtime_api.h>\n#include <cuda_profiler_api.h>\n")
            f.write('#include "%s"\n' % os.path.abspath(internal_header))
        return subprocess.run(["g++", "-E", "-P", "-I", cuda_include, src], check=True,
                              capture_output=True, text=True).stdout


def strip_attributes(text):
    out, i = [], 0
    while True:
        j = text.find("__attribute__", i)
        if j < 0:
            out.append(text[i:])
            return "".join(out)
        out.append(text[i:j])
        k = text.index("(", j)
        depth = 0
        while True:
            if text[k] == "(":
                depth += 1
            elif text[k] == ")":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        i = k + 1


def find_prototypes(pp_text):
    """Maps function name -> (return type, parameter list without default values)."""
    text = re.sub(r"\s+", " ", strip_attributes(pp_text))
    protos = {}
    pat = re.compile(r'(?:^|(?<=[;{}]))\s*(?:extern\s+(?:"C"\s+)?)?([A-Za-z_][\w\s\*]*?[\s\*])'
                     r'(\w+)\s*\(([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*)\)\s*;')
    for m in pat.finditer(text):
        ret, name, params = m.group(1).strip(), m.group(2), m.group(3).strip()
        if ret.startswith("typedef") or ret in ("return", "else"):
            continue
        params = ", ".join(re.sub(r"\s*=[^,]*$", "", p.strip()) for p in split_params(params))
        protos.setdefault(name, (ret, params))
    return protos


def split_params(params):
    parts, depth, cur = [], 0, ""
    for ch in params:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return parts


def base_name(name):
    return re.sub(r"_(ptds|ptsz)$", "", name)


def default_body(ret, name):
    call = 'emu::rt::unsupported_entry_point("%s")' % name
    if ret == "void":
        return "{ %s; }" % call
    if ret == "cudaError_t":
        return "{ return %s; }" % call
    return "{ %s; return {}; }" % call


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--cuda-include", required=True)
    ap.add_argument("--internal-header", required=True)
    ap.add_argument("libs", nargs="+")
    args = ap.parse_args()

    exports, nodes = {}, set()
    for lib in args.libs:
        names, lib_nodes = read_exports(lib)
        exports.update(names)
        nodes |= lib_nodes
    if len(nodes) != 1:
        sys.exit("expected exactly one version node, found %s" % sorted(nodes))
    node = nodes.pop()
    non_functions = sorted(n for n, k in exports.items() if k != "T")
    if non_functions:
        sys.exit("exports that are not functions: %s" % non_functions)

    protos = find_prototypes(preprocess(args.cuda_include, args.internal_header))
    names = sorted(exports)
    os.makedirs(args.out, exist_ok=True)
    srcs = " ".join(os.path.basename(l) for l in args.libs)

    with open(os.path.join(args.out, "cudart_exports.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names))

    with open(os.path.join(args.out, "cudart.map"), "w") as f:
        f.write("/* Generated by emu/tools/gen_cudart_exports.py; do not edit. */\n")
        f.write("%s {\n  global:\n" % node)
        f.write("".join("    %s;\n" % n for n in names))
        f.write("  local:\n    *;\n};\n")

    undeclared = []
    with open(os.path.join(args.out, "cudart_default_entry_points.cpp"), "w") as f:
        f.write("// Generated by emu/tools/gen_cudart_exports.py from the exports of %s; do not edit.\n" % srcs)
        f.write("// Every export of the real runtime, answering cudaErrorNotSupported. The definitions are\n")
        f.write("// weak: an entry point the emulator implements replaces its default at link time.\n")
        f.write("#include <cuda_runtime_api.h>\n#include <cuda_profiler_api.h>\n\n")
        f.write('#include "internal_entry_points.h"\n#include "unsupported.h"\n\n')
        f.write('extern "C" {\n\n')
        for n in names:
            proto = protos.get(n) or protos.get(base_name(n))
            if proto is None:
                undeclared.append(n)
                continue
            ret, params = proto
            f.write("__attribute__((weak)) %s %s(%s) %s\n" % (ret, n, params or "void",
                                                          default_body(ret, n)))
        f.write("\n// Exports without a prototype in the toolkit headers used for this build.\n")
        for n in undeclared:
            f.write("__attribute__((weak)) cudaError_t %s(void) %s\n" % (n, default_body("cudaError_t", n)))
        f.write('\n}  // extern "C"\n')
    print("%d exports under %s, %d without a header prototype" % (len(names), node, len(undeclared)))


if __name__ == "__main__":
    main()
