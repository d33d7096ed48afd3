import os
from typing import Literal, Sequence, Union

import numpy as np
import numpy.typing as npt

from ._errors import DataWarning as DataWarning, Error as Error, LimitError as LimitError

_Source = Union[bytes, bytearray, memoryview, str, os.PathLike[str], npt.NDArray[np.uint8]]
_Format = Literal["RGB", "RGBA", "BGRA", "GRAY"]
_Scale = Literal[1, 2, 4, 8]
_Depth = Literal[8, 16] | None
# uint8, or uint16 for images above 8 bits (or depth=16).
_Pixels = npt.NDArray[np.uint8] | npt.NDArray[np.uint16]

__version__: str
library_version: str
DEFAULT_MAX_PIXELS: int
DEFAULT_MAX_MEMORY: int

def decode(
    data: _Source,
    *,
    format: _Format = ...,
    scale: _Scale = ...,
    threads: int = ...,
    max_pixels: int | None = ...,
    max_memory: int | None = ...,
    strict: bool = ...,
    auto_orient: bool = ...,
    depth: _Depth = ...,
) -> _Pixels: ...
def decode_many(
    items: Sequence[_Source],
    threads: int = ...,
    *,
    format: _Format = ...,
    scale: _Scale = ...,
    max_pixels: int | None = ...,
    max_memory: int | None = ...,
    strict: bool = ...,
    auto_orient: bool = ...,
    depth: _Depth = ...,
) -> list[_Pixels]: ...

class Info:
    width: int
    height: int
    components: int
    color_space: Literal["gray", "ycbcr", "rgb", "cmyk", "ycck", "unknown"]
    process: Literal["baseline", "extended", "progressive", "lossless"]
    progressive: bool
    arithmetic: bool
    precision: int
    predictor: int | None
    point_transform: int
    orientation: int | None
    icc_profile_size: int
    @property
    def shape(self) -> tuple[int, int, int]: ...

def info(data: _Source) -> Info: ...
def read_icc_profile(data: _Source) -> bytes | None: ...
def read_exif(data: _Source) -> bytes | None: ...
def exif_orientation(data: _Source) -> int | None: ...
def encode(
    array: npt.ArrayLike,
    *,
    quality: int = ...,
    subsampling: Literal["444", "422", "420", 444, 422, 420] = ...,
    progressive: bool = ...,
    optimize: bool = ...,
    icc_profile: bytes | None = ...,
    exif: bytes | None = ...,
    comment: str | bytes | None = ...,
    effort: Literal[0, 1, 2, 3] = ...,
    tune: Literal["ssim", "psnr"] = ...,
    lossless: Literal[1, 2, 3, 4, 5, 6, 7] | None = ...,
    point_transform: int = ...,
    precision: int | None = ...,
    arithmetic: bool = ...,
) -> bytes: ...
def transform(
    data: _Source,
    *,
    rotate: Literal[0, 90, 180, 270] = ...,
    flip: Literal["horizontal", "vertical", "h", "v"] | None = ...,
    transpose: bool = ...,
    transverse: bool = ...,
    auto_orient: bool = ...,
    trim: bool = ...,
    grayscale: bool = ...,
    copy: Literal["none", "comments", "icc", "exif", "all"] = ...,
) -> bytes: ...
