"""Shared fixtures: the library under test and the device it runs on (real or emulated)."""
import os
import pathlib
import subprocess
import sys

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]


def cuda_device_present() -> bool:
    return torch.cuda.is_available() and torch.cuda.device_count() > 0


needs_device = pytest.mark.skipif(not cuda_device_present(), reason="needs a CUDA device (real or emulated)")


@pytest.fixture(scope="session")
def lib():
    import tesso_mla

    return tesso_mla


@pytest.fixture(scope="session")
def ops(lib):
    return lib.ops


def run_python(code: str, env_extra=None, timeout=600):
    """Runs a snippet in a fresh interpreter with this process's environment (and the emulator, if loaded)."""
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)
