"""Builds the tesso_mla extension: one shared library with the host operators and the sm_90a kernels."""
import glob
import os
import sys

from setuptools import setup

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_config  # noqa: E402
from torch.utils.cpp_extension import BuildExtension, CUDAExtension  # noqa: E402

NAME = build_config.build_name()
CUTLASS_INCLUDE = None
try:
    import cutlass_library

    CUTLASS_INCLUDE = os.path.join(os.path.dirname(cutlass_library.__file__), "source", "include")
except ImportError as exc:  # pragma: no cover
    raise SystemExit("nvidia-cutlass is required to build (pip install -r requirements.txt)") from exc

# Libraries of earlier builds (other sources, other names) must not linger beside the package.
for stale in glob.glob(os.path.join("torch-ext", "tesso_mla", "_tesso_mla_*.so")) + glob.glob(
    os.path.join("build", "product", "tesso_mla", "_tesso_mla_*.so")
):
    if not os.path.basename(stale).startswith(NAME + "."):
        os.remove(stale)

# Generated module telling the Python package the library's build-time name.
with open(os.path.join("torch-ext", "tesso_mla", "_build_name.py"), "w") as f:
    f.write(f'BUILD_NAME = "{NAME}"\n')

# Link order is registration order: the four CUDA units, then the binding unit.
SOURCES = [
    "tesso_mla/tesso_mla_api.cu",
    "tesso_mla/tesso_fwd_mla_bf16_sm90.cu",
    "tesso_mla/tesso_fwd_mla_fp16_sm90.cu",
    "tesso_mla/tesso_fwd_mla_metadata.cu",
    "torch-ext/torch_binding.cpp",
]

defines = [f"-DTESSO_MLA_BUILD_NAME={NAME}"]

nvcc_flags = (
    build_config.nvcc_arch_flags()
    + [
        "-O3",
        "-std=c++20",
        "--expt-relaxed-constexpr",
        "-DNDEBUG",
        "-Xptxas",
        "-v",
        # CuTe's element types need the CUDA half/bfloat16 operators that torch's defaults hide.
        "-U__CUDA_NO_HALF_OPERATORS__",
        "-U__CUDA_NO_HALF_CONVERSIONS__",
        "-U__CUDA_NO_HALF2_OPERATORS__",
        "-U__CUDA_NO_BFLOAT16_CONVERSIONS__",
    ]
    + defines
)

ext = CUDAExtension(
    name=f"tesso_mla.{NAME}",
    sources=SOURCES,
    include_dirs=[os.path.dirname(os.path.abspath(__file__)), CUTLASS_INCLUDE],
    extra_compile_args={"cxx": ["-O2", "-std=c++20"] + defines, "nvcc": nvcc_flags},
    py_limited_api=True,
)
# Only what the library uses: no torch_python, no libpython; the CUDA runtime shared.
ext.libraries = ["c10", "torch", "torch_cpu", "c10_cuda", "torch_cuda", "cudart"]

setup(
    name="tesso_mla",
    version="0.1.0",
    packages=["tesso_mla"],
    package_dir={"tesso_mla": "torch-ext/tesso_mla"},
    ext_modules=[ext],
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
    options={"bdist_wheel": {"py_limited_api": "cp310"}},
)
