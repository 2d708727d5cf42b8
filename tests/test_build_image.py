"""The product build's device image: one sm_90a image per CUDA unit, no PTX, no spills."""
import glob
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import resource_report  # noqa: E402

PRINTF_FRAME = 24  # device printf passes its (file, line, condition) arguments in a local buffer


def product_library() -> str:
    root = os.environ.get("TESSO_MLA_PRODUCT_BUILD", str(ROOT / "build" / "product"))
    matches = sorted(glob.glob(os.path.join(root, "tesso_mla", "_tesso_mla_*.so")))
    assert matches, f"no product build under {root}: run scripts/test.sh (or python setup.py build_ext --build-lib {root})"
    return matches[0]


@pytest.fixture(scope="module")
def kernels():
    return {k.name: k for k in resource_report.kernel_resources(product_library())}


def test_image_holds_sm90a_and_no_ptx():
    listing = resource_report.image_listing(product_library())
    elfs = [line for line in listing.splitlines() if line.startswith("ELF file")]
    assert elfs and all(line.endswith(".sm_90a.cubin") for line in elfs), listing
    assert not [line for line in listing.splitlines() if line.startswith("PTX file")], listing
    assert "No PTX file found" in listing


def test_metadata_kernel_resources(kernels):
    meta = kernels["_Z23get_mla_metadata_kernel19Mla_metadata_params"]
    assert meta.local == 0
    assert meta.stack <= PRINTF_FRAME
    # two int32 arrays of MaxBatchSize entries (+1 KiB the hardware reserves per block)
    assert meta.shared == 2 * 4096 * 4 + 1024


def test_no_kernel_uses_local_memory_beyond_the_printf_frame(kernels):
    for name, k in kernels.items():
        assert k.local == 0, name
        assert k.stack <= PRINTF_FRAME, (name, k.stack)


def attention_kernels(kernels):
    return {n: k for n, k in kernels.items() if "tesso_fwd_splitkv_mla_kernel" in n}


def test_fourteen_forward_kernels_and_the_metadata_kernel(kernels):
    assert len(attention_kernels(kernels)) == 4
    assert len([n for n in kernels if "tesso_fwd_splitkv_mla_combine_kernel" in n]) == 10
    assert len(kernels) == 15


def test_attention_kernels_do_not_spill(kernels):
    for name, k in attention_kernels(kernels).items():
        assert k.stack == 0 and k.local == 0, name
        assert k.registers <= 255, name
        assert k.shared == 1024, name  # all of the working set is dynamic shared memory


def test_image_uses_warpgroup_mma_and_matrix_stores():
    sass = resource_report.sass_listing(product_library())
    # Per attention kernel: 2 x 36 score MMAs (two half pages of 32 keys, 576 / 16 k-steps each)
    # and 4 output MMAs (64 / 16) per warpgroup.
    assert sass.count("HGMMA.64x32x16.F32") >= 4 * 2 * 36, "score product not on warpgroup MMA"
    assert sass.count("HGMMA.64x256x16.F32") >= 4 * 4, "output product not on warpgroup MMA"
    assert "STSM" in sass
    assert "LDGSTS" in sass  # pages stream in with asynchronous copies
    assert "UBLKPF" in sass, "pages are not prefetched into L2 (bulk prefetch)"


def test_warpgroup_mma_groups_are_not_serialised(kernels):
    # ptxas serialises every warpgroup MMA of a kernel (an arrive and a wait around each one)
    # when it cannot prove a group's accumulators untouched while it is in flight. Then every
    # HGMMA ends a group (gsb0); pipelined, only the last MMA of each group does: one per 36
    # score k-steps, except that a piece's first scores are issued as two groups (one more end
    # per attention kernel), and one per two output k-blocks.
    hgmma = [line for line in resource_report.sass_listing(product_library()).splitlines() if "HGMMA." in line]
    split_first_scores = len(attention_kernels(kernels))
    for shape, per_group, extra_ends in (("64x32x16", 36, split_first_scores), ("64x256x16", 2, 0)):
        mmas = [line for line in hgmma if f"HGMMA.{shape}" in line]
        group_ends = [line for line in mmas if "gsb0" in line]
        assert mmas and len(group_ends) <= len(mmas) // per_group + extra_ends, (shape, len(group_ends), len(mmas))


def test_combine_kernels_hold_one_weight_per_split(kernels):
    combine = {n: k for n, k in kernels.items() if "tesso_fwd_splitkv_mla_combine_kernel" in n}
    for max_splits in (32, 64, 96, 128, 160):
        variants = [k for n, k in combine.items() if n.endswith(f"Li{max_splits}EEEv20Tesso_fwd_mla_params")]
        assert len(variants) == 2, max_splits  # bf16 and fp16
        for k in variants:
            assert k.shared == 4 * max_splits + 1024  # sLseScale (+1 KiB reserved by the hardware)
            assert k.local == 0 and k.stack <= PRINTF_FRAME
