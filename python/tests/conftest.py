"""Shared fixtures: the test files, the C library reached through ctypes (the
reference the package must equal, in c_reference.py) and the tessera tool."""

import os
import pathlib

import numpy as np
import pytest

from c_reference import CLibrary

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = pathlib.Path(os.environ.get("TESSERA_TEST_DATA", ROOT / "tests" / "data"))
JPEGS = sorted(p for p in (DATA / "corpus").rglob("*") if p.suffix in (".jpg", ".jpeg"))


def _required(variable):
    value = os.environ.get(variable)
    if not value or not os.path.exists(value):
        pytest.fail(f"{variable} must name the built file (CTest sets it)", pytrace=False)
    return value


@pytest.fixture(scope="session")
def clib():
    return CLibrary(_required("TESSERA_LIBRARY"))


@pytest.fixture(scope="session")
def tool():
    return _required("TESSERA_TOOL")


def gradient(height, width, channels, seed=0):
    """A smooth picture with some noise: compresses like a photo, small."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 255 // max(width - 1, 1) + 40 * c) % 256 for c in range(channels)]
    base = np.stack(planes, axis=-1) if channels > 1 else planes[0][:, :, None]
    noise = rng.integers(0, 24, size=(height, width, channels))
    return ((base + (y[:, :, None] % 32) * 3 + noise) % 256).astype(np.uint8)


def exif_with_orientation(orientation):
    """A minimal big-endian Exif payload holding only the orientation tag."""
    tiff = b"MM\x00\x2a" + (8).to_bytes(4, "big") + (1).to_bytes(2, "big")
    tiff += (0x0112).to_bytes(2, "big") + (3).to_bytes(2, "big") + (1).to_bytes(4, "big")
    tiff += orientation.to_bytes(2, "big") + b"\x00\x00" + (0).to_bytes(4, "big")
    return b"Exif\x00\x00" + tiff


def fake_icc_profile(space=b"RGB ", size=600):
    """Bytes shaped like an ICC profile header (size, color space) for round trips."""
    body = bytearray((i * 7) % 256 for i in range(size))
    body[0:4] = size.to_bytes(4, "big")
    body[16:20] = space
    body[36:40] = b"acsp"
    return bytes(body)
