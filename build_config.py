"""Build-time facts of the extension: its build-time name and its compiler flags."""
import hashlib
import os
import pathlib
import string

ROOT = pathlib.Path(__file__).resolve().parent
BASE_NAME = "tesso_mla"
_ALPHABET = string.digits + string.ascii_lowercase


def source_files():
    """Every file whose content goes into the library, in a fixed order."""
    files = sorted(p for p in (ROOT / "tesso_mla").rglob("*") if p.is_file() and p.suffix in {".h", ".cu", ".cuh", ".cpp"})
    files.append(ROOT / "torch-ext" / "torch_binding.cpp")
    return files


def build_name():
    """`_<base>_<13 base-36 digits>`: the suffix is a hash of the sources, so it is fixed by them."""
    digest = hashlib.sha256()
    for path in source_files():
        digest.update(path.relative_to(ROOT).as_posix().encode())
        digest.update(b"\0")
        digest.update(path.read_bytes())
    value = int.from_bytes(digest.digest(), "big")
    suffix = []
    for _ in range(13):
        value, digit = divmod(value, 36)
        suffix.append(_ALPHABET[digit])
    return f"_{BASE_NAME}_{''.join(suffix)}"


def embed_ptx():
    """Opt-in: also embed uncompressed compute_90a PTX (the emulated device executes it)."""
    return os.environ.get("TESSO_MLA_EMBED_PTX", "0") == "1"


def nvcc_arch_flags():
    if embed_ptx():
        return ["-gencode", "arch=compute_90a,code=[sm_90a,compute_90a]", "--no-compress"]
    return ["-gencode", "arch=compute_90a,code=sm_90a"]
