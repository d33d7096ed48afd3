import os
from typing import Any, Literal, Sequence, Union

import dask.array
import dask.bag

_Paths = Union[str, os.PathLike[str], Sequence[Union[str, os.PathLike[str]]]]

def find_images(paths_or_glob: _Paths) -> tuple[list[str], str]: ...
def read_images(
    paths_or_glob: _Paths,
    *,
    scale: Literal[1, 2, 4, 8] = ...,
    format: Literal["RGB", "RGBA", "BGRA", "GRAY"] = ...,
    files_per_task: int = ...,
) -> dask.bag.Bag: ...
def read_stack(
    paths: _Paths,
    shape: tuple[int, int] | tuple[int, int, int],
    *,
    scale: Literal[1, 2, 4, 8] = ...,
    format: Literal["RGB", "RGBA", "BGRA", "GRAY"] = ...,
) -> dask.array.Array: ...

class ConvertReport:
    total: int
    converted: int
    skipped: int
    failures: list[tuple[str, str]]
    warnings: list[tuple[str, str]]
    bytes_in: int
    bytes_out: int
    done: list[str]
    @property
    def failed(self) -> int: ...

def convert_bytes(
    data: bytes,
    *,
    scale: int = ...,
    quality: int = ...,
    auto_orient: bool = ...,
    format: Literal["jpeg", "png", "ppm"] = ...,
    threads: int = ...,
) -> tuple[bytes, list[str]]: ...
def convert(
    paths_or_glob: _Paths,
    out_dir: str | os.PathLike[str],
    *,
    client: Any = ...,
    scale: Literal[1, 2, 4, 8] = ...,
    quality: int = ...,
    auto_orient: bool = ...,
    format: Literal["jpeg", "png", "ppm"] = ...,
    threads_per_task: int = ...,
    files_per_task: int = ...,
) -> ConvertReport: ...
