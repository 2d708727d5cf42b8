"""Resource report of every kernel in a built library image: registers, stack, local and shared memory.

Reads the sm_90a ELF images of the fat binary with cuobjdump (PyPI: nvidia-cuda-cuobjdump).
Usage: python tools/resource_report.py [path/to/library.so]
"""
from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from typing import Dict, List


@dataclass
class KernelResources:
    name: str
    registers: int
    stack: int
    shared: int
    local: int


TOOL_PACKAGES = {"cuobjdump": "nvidia-cuda-cuobjdump", "nvdisasm": "nvidia-cuda-nvdisasm"}


def cuda_tool(name: str) -> str:
    """A CUDA binary tool from its pinned PyPI package (requirements.txt), never from whatever PATH holds."""
    try:
        import nvidia.cu13 as cu13  # type: ignore
    except ImportError:
        cu13 = None
    if cu13 is not None:
        for root in cu13.__path__:
            candidate = os.path.join(root, "bin", name)
            if os.access(candidate, os.X_OK):
                return candidate
    raise FileNotFoundError(f"{name} not found: pip install -r requirements.txt (package {TOOL_PACKAGES[name]})")


def cuobjdump_path() -> str:
    return cuda_tool("cuobjdump")


def sass_listing(library: str) -> str:
    """The disassembled device code of a library (cuobjdump runs nvdisasm, found beside it)."""
    cuda_tool("nvdisasm")
    return subprocess.run([cuobjdump_path(), "-sass", library], capture_output=True, text=True, check=True).stdout


def demangle(names: List[str]) -> Dict[str, str]:
    if not names or not shutil.which("c++filt"):
        return {n: n for n in names}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")
    return dict(zip(names, out))


def kernel_resources(library: str) -> List[KernelResources]:
    text = subprocess.run([cuobjdump_path(), "--dump-resource-usage", library], capture_output=True, text=True, check=True).stdout
    kernels = []
    for match in re.finditer(r"Function (\S+):\s*\n\s*REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", text):
        name, reg, stack, shared, local = match.groups()
        kernels.append(KernelResources(name, int(reg), int(stack), int(shared), int(local)))
    return kernels


def image_listing(library: str) -> str:
    result = subprocess.run([cuobjdump_path(), "--list-elf", "--list-ptx", library], capture_output=True, text=True)
    return result.stdout + result.stderr


def find_library(root: str) -> str:
    matches = sorted(glob.glob(os.path.join(root, "**", "_tesso_mla_*.so"), recursive=True))
    if not matches:
        raise FileNotFoundError(f"no built library under {root}")
    return matches[0]


def main(argv: List[str]) -> int:
    library = argv[1] if len(argv) > 1 else find_library(os.path.join(os.path.dirname(__file__), "..", "build", "product"))
    kernels = kernel_resources(library)
    pretty = demangle([k.name for k in kernels])
    print(f"{'kernel':<100} {'regs':>5} {'stack':>6} {'local':>6} {'shared':>7}")
    for k in kernels:
        label = pretty[k.name]
        if len(label) > 100:
            label = label[:97] + "..."
        print(f"{label:<100} {k.registers:>5} {k.stack:>6} {k.local:>6} {k.shared:>7}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
