"""The extension module, its operator library and dispatcher registration (no device needed)."""
import re
import shutil

import pytest
import torch

from conftest import run_python

NAME_RE = re.compile(r"^_tesso_mla_[0-9a-z]{13}$")

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
        "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
        "Tensor! num_splits) -> Tensor[]"
    ),
}


def test_build_name_has_the_fixed_form(lib):
    assert NAME_RE.match(lib.BUILD_NAME), lib.BUILD_NAME


def test_module_object_is_empty(lib):
    mod = lib._library
    assert mod.__doc__ is None
    assert [n for n in dir(mod) if not n.startswith("__")] == []
    assert not hasattr(mod, "get_mla_metadata")  # operators are reached through the dispatcher only


def test_entry_point_and_module_name_are_the_build_name(lib):
    out = run_python(
        "import importlib.machinery, importlib.util, sys\n"
        f"path = {lib._library.__file__!r}\n"
        f"loader = importlib.machinery.ExtensionFileLoader({lib.BUILD_NAME!r}, path)\n"
        f"spec = importlib.util.spec_from_file_location({lib.BUILD_NAME!r}, path, loader=loader)\n"
        "import torch\n"
        "mod = importlib.util.module_from_spec(spec)\n"
        "print(mod.__name__, mod.__doc__, [n for n in dir(mod) if not n.startswith('__')])\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] == lib.BUILD_NAME
    assert "None []" in out.stdout


def test_library_does_not_link_python(lib):
    import subprocess

    needed = subprocess.run(["readelf", "-d", lib._library.__file__], capture_output=True, text=True).stdout
    assert "libpython" not in needed
    assert "libtorch_python" not in needed
    assert "libcudart.so.13" in needed  # the CUDA runtime is linked dynamically
    symbols = subprocess.run(["nm", "-D", "--defined-only", lib._library.__file__], capture_output=True, text=True).stdout
    assert f"PyInit_{lib.BUILD_NAME}" in symbols


def registered_ops(namespace):
    names = torch._C._dispatch_get_all_op_names()
    return sorted(n.split("::", 1)[1] for n in names if n.startswith(namespace + "::"))


def test_dispatcher_holds_exactly_the_library_operators(lib):
    expected = sorted(SCHEMAS)
    assert registered_ops(lib.BUILD_NAME) == expected


def registered_kernels(dump):
    """{dispatch key: where it was registered} from a dispatcher dump."""
    out = {}
    for line in dump.splitlines():
        m = re.match(r"^(\w+): registered at (\S+)", line)
        if m and m.group(1) != "debug":
            out[m.group(1)] = m.group(2)
    return out


@pytest.mark.parametrize("op_name", sorted(SCHEMAS))
def test_schema_and_kernels(lib, op_name):
    qualified = f"{lib.BUILD_NAME}::{op_name}"
    schema = torch._C._dispatch_find_schema_or_throw(qualified, "")
    dump = torch._C._dispatch_dump(qualified)
    assert f"schema: {lib.BUILD_NAME}::" in dump
    op = getattr(lib.ops, op_name).default
    expected = torch._C.parse_schema(f"{lib.BUILD_NAME}::{SCHEMAS[op_name]}")
    assert str(op._schema) == str(expected)
    assert op._schema.overload_name == ""
    assert all(arg.default_value is None for arg in op._schema.arguments)
    assert "alias analysis kind: FROM_SCHEMA" in dump
    # The library's one kernel is CUDA; the Python package adds the fake (Meta) and the
    # functionalization step that torch.compile needs.
    kernels = registered_kernels(dump)
    assert sorted(kernels) == ["CUDA", "Functionalize", "Meta"], dump
    assert "torch-ext/torch_binding" in kernels["CUDA"]
    assert "torch-ext/tesso_mla/" in kernels["Functionalize"]
    for key in ("CPU", "Autograd", "CompositeImplicitAutograd", "CompositeExplicitAutograd"):
        assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, key), key
    assert op.tags == []
    del schema


def test_library_alone_registers_only_cuda_kernels(lib):
    # Loaded without the Python package: CUDA kernels only, so meta and fake tensors are refused.
    code = (
        "import re, torch\n"
        "from torch._subclasses.fake_tensor import FakeTensorMode, UnsupportedOperatorException\n"
        f"torch.ops.load_library({lib._library.__file__!r})\n"
        f"ops = torch.ops.{lib.BUILD_NAME}\n"
        "for name in ('get_mla_metadata', 'mha_fwd_kvcache_mla'):\n"
        f"    dump = torch._C._dispatch_dump('{lib.BUILD_NAME}::' + name)\n"
        "    keys = [l.split(':')[0] for l in dump.splitlines() if re.match(r'^\\w+: registered at', l)]\n"
        "    print(name, sorted(k for k in keys if k != 'debug'))\n"
        "try:\n"
        "    ops.get_mla_metadata(torch.zeros(4, dtype=torch.int32, device='meta'), 128, 1)\n"
        "except NotImplementedError as e:\n"
        "    print('meta refused', 'Meta' in str(e))\n"
        "with FakeTensorMode():\n"
        "    try:\n"
        "        ops.get_mla_metadata(torch.zeros(4, dtype=torch.int32), 128, 1)\n"
        "    except UnsupportedOperatorException:\n"
        "        print('fake refused')\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "get_mla_metadata ['CUDA']",
        "mha_fwd_kvcache_mla ['CUDA']",
        "meta refused True",
        "fake refused",
    ], out.stdout


def test_cpu_tensors_are_rejected_by_the_dispatcher(ops):
    with pytest.raises(NotImplementedError, match="CPU"):
        ops.get_mla_metadata(torch.zeros(4, dtype=torch.int32), 128, 1)
    # Rejected before any of the system's checks: even a wrong dtype and layout reach no check.
    with pytest.raises(NotImplementedError, match="CPU"):
        ops.get_mla_metadata(torch.zeros(4, 2, dtype=torch.int64).t(), 128, 1)


def test_a_second_copy_of_the_library_fails_to_load(lib, tmp_path):
    # The dispatcher refuses a second defining library for the namespace while the copy's
    # initialisers run; the error escapes load-time initialisation and ends that process.
    copy = tmp_path / "another_name.so"
    shutil.copy(lib._library.__file__, copy)
    out = run_python(f"import torch, tesso_mla\ntorch.ops.load_library({str(copy)!r})\nprint('loaded')")
    assert out.returncode != 0
    assert "loaded" not in out.stdout
    assert "Only a single TORCH_LIBRARY can be used to register the namespace" in out.stderr
    assert lib.BUILD_NAME in out.stderr
