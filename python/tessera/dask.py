"""Folders of photos on a Dask cluster: lazy bags and arrays of decoded images, and conversion.

    >>> from distributed import Client
    >>> client = Client("tcp://scheduler:8786")        # or Client(LocalCluster())
    >>> report = tessera.dask.convert("photos/**/*.jpg", "thumbs", scale=4, client=client)
    >>> report
    ConvertReport(total=120000, converted=119998, skipped=0, failed=2, ...)

Workers read the inputs and write the outputs themselves, so on several
machines the folders must be on a file system they all share.
"""

from __future__ import annotations

import dataclasses
import glob as _glob
import os
import uuid
import warnings as _warnings

import numpy as _np

import tessera

__all__ = ["ConvertReport", "convert", "find_images", "read_images", "read_stack"]

_JPEG_SUFFIXES = (".jpg", ".jpeg", ".jpe", ".jfif")
_OUTPUT_SUFFIXES = {"jpeg": ".jpg", "png": ".png", "ppm": ".ppm"}


# ---- inputs -------------------------------------------------------------------


def _has_magic(text):
    return any(c in text for c in "*?[")


def find_images(paths_or_glob):
    """The input files and the folder their output names are taken relative to.

    A folder means every JPEG file below it (.jpg, .jpeg, .jpe, .jfif, any
    case); a string with wildcards a glob (``**`` reaches into subfolders);
    any other string one file; a list or tuple the files it names.
    Returns (sorted paths, root folder).
    """
    if isinstance(paths_or_glob, (str, os.PathLike)):
        pattern = os.fspath(paths_or_glob)
        if os.path.isdir(pattern):
            found = []
            for folder, _, names in os.walk(pattern):
                found += [os.path.join(folder, n) for n in names
                          if n.lower().endswith(_JPEG_SUFFIXES)]
            return sorted(found), pattern
        if _has_magic(pattern):
            parts = pattern.split(os.sep)
            fixed = []
            for part in parts:
                if _has_magic(part):
                    break
                fixed.append(part)
            root = os.sep.join(fixed) or "."
            found = [p for p in _glob.glob(pattern, recursive=True) if os.path.isfile(p)]
            return sorted(found), root
        return [pattern], os.path.dirname(pattern) or "."
    paths = [os.fspath(p) for p in paths_or_glob]
    if not paths:
        return [], "."
    root = os.path.commonpath([os.path.dirname(os.path.abspath(p)) for p in paths])
    return paths, root


def _decode_file(path, scale, format):
    return tessera.decode(path, scale=scale, format=format)


def read_images(paths_or_glob, *, scale=1, format="RGB", files_per_task=1):
    """A lazy dask.bag.Bag of decoded images (numpy arrays), in the order of the sorted paths.

    One task decodes ``files_per_task`` files. Inputs as for find_images;
    options as for tessera.decode.
    """
    import dask.bag

    tessera._scale(scale)
    tessera._format_code(format)
    paths, _ = find_images(paths_or_glob)
    if files_per_task < 1:
        raise ValueError("files_per_task must be at least 1")
    bag = dask.bag.from_sequence(paths, partition_size=files_per_task)
    return bag.map(_decode_file, scale=scale, format=format)


def _decode_to_shape(path, shape, scale, format):
    # The stack is uint8 whatever the files' precision.
    pixels = tessera.decode(path, scale=scale, format=format, depth=8)
    if pixels.shape != shape:
        raise ValueError(f"{path}: decoded to {pixels.shape[1]} x {pixels.shape[0]} x "
                         f"{pixels.shape[2]}, not the stack's {shape[1]} x {shape[0]} x {shape[2]}")
    return pixels[_np.newaxis]


def read_stack(paths, shape, *, scale=1, format="RGB"):
    """A lazy dask.array of shape (len(paths), H, W, C), uint8: the decoded images stacked.

    Images above 8 bits per sample are rendered in 8 bits (decode's depth=8).

    shape: (H, W) or (H, W, C), the size every image decodes to (after
    ``scale``; C follows ``format`` when left out). One chunk per image; an
    image of another size raises ValueError when its chunk is computed.
    """
    import dask.array
    from dask.highlevelgraph import HighLevelGraph

    scale = tessera._scale(scale)
    channels = 1 if tessera._format_code(format) == tessera._tessera.GRAY else \
        3 if format.upper() == "RGB" else 4
    shape = tuple(int(n) for n in shape)
    if len(shape) == 2:
        shape = shape + (channels,)
    if len(shape) != 3 or shape[2] != channels or min(shape) < 1:
        raise ValueError(f"shape must be (H, W) or (H, W, {channels}) for format {format!r}, "
                         f"not {shape}")
    paths, _ = find_images(paths) if isinstance(paths, (str, os.PathLike)) else (
        [os.fspath(p) for p in paths], None)
    name = "tessera-stack-" + uuid.uuid4().hex
    graph = {(name, i, 0, 0, 0): (_decode_to_shape, path, shape, scale, format)
             for i, path in enumerate(paths)}
    chunks = ((1,) * len(paths), (shape[0],), (shape[1],), (shape[2],))
    return dask.array.Array(HighLevelGraph.from_collections(name, graph, dependencies=()),
                            name, chunks, dtype=_np.uint8)


# ---- conversion ---------------------------------------------------------------


@dataclasses.dataclass
class ConvertReport:
    """What a convert run did. ``failures`` and ``warnings`` hold (input path, message) pairs."""

    total: int = 0
    converted: int = 0
    skipped: int = 0
    failures: list = dataclasses.field(default_factory=list)
    warnings: list = dataclasses.field(default_factory=list)
    bytes_in: int = 0
    bytes_out: int = 0
    done: list = dataclasses.field(default_factory=list)  #: outputs written by this run

    @property
    def failed(self):
        return len(self.failures)

    def __repr__(self):
        return (f"ConvertReport(total={self.total}, converted={self.converted}, "
                f"skipped={self.skipped}, failed={self.failed}, warnings={len(self.warnings)}, "
                f"bytes_in={self.bytes_in}, bytes_out={self.bytes_out})")


def convert_bytes(data, *, scale=1, quality=85, auto_orient=True, format="jpeg", threads=1):
    """One JPEG datastream converted as convert does; returns (output bytes, warnings).

    The bytes are those of the tessera tool: for "png" and "ppm",
    ``tessera decompress --scale 1/SCALE [--auto-orient] -f FORMAT``; for
    "jpeg", that decompressed to PPM and piped into
    ``tessera compress -q QUALITY [--icc PROFILE]``, PROFILE being the
    input's ICC profile when it has one. Gray images stay gray.

    Images above 8 bits per sample (lossless files of 9 to 16 bits) become
    16-bit files as the tool writes them: PGM/PPM with maxval
    2^precision - 1, PNG with 16-bit samples and an sBIT chunk. Unlike the
    tool, which refuses --scale and --auto-orient for lossless images, they
    are scaled (each sample the mean of those it covers) and turned upright
    here. For "jpeg" output they are rendered in 8 bits first (the DCT
    process takes 8-bit samples).
    """
    header = tessera.info(data)
    gray = header.components == 1
    wide = header.precision > 8 and format != "jpeg"
    args = tessera._decode_args("GRAY" if gray else "RGB", scale, threads, tessera.DEFAULT_MAX_PIXELS,
                                tessera.DEFAULT_MAX_MEMORY, auto_orient, depth=16 if wide else 8)
    pixels, count, _, text, profile = tessera._tessera.decode(data, *args, True)
    found = [text] if count else []
    if format == "jpeg":
        out = tessera.encode(pixels, quality=quality, icc_profile=profile)
    elif wide:
        out = tessera._tessera.write_wide_image(pixels, format == "png", header.precision,
                                                profile if format == "png" else None)
    else:
        out = tessera._tessera.write_image(pixels, format == "png", profile)
    return out, found


def _output_name(path, root, out_dir, format):
    relative = os.path.relpath(os.path.abspath(path), os.path.abspath(root))
    stem, _ = os.path.splitext(relative)
    return os.path.join(out_dir, stem + _OUTPUT_SUFFIXES[format])


def _convert_one(path, target, options):
    """Runs on a worker: (state, path, target, message, bytes in, bytes out, warnings).

    The output is written even when it exists: a task runs again when the
    worker that had finished it dies before its result was collected, and
    then writes the same bytes again, so the run still counts it once."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        out, found = convert_bytes(data, **options)
    except (tessera.Error, OSError) as e:
        return ("failed", path, target, str(e), 0, 0, [])
    except Exception as e:  # noqa: BLE001 - one file must not stop a run of millions
        return ("failed", path, target, f"{type(e).__name__}: {e}", 0, 0, [])
    folder = os.path.dirname(target)
    os.makedirs(folder, exist_ok=True)
    # Written beside the target and renamed into place: a reader (or a
    # resumed run) sees the whole file or none.
    temp = os.path.join(folder, f".{os.path.basename(target)}.{uuid.uuid4().hex}.part")
    try:
        with open(temp, "wb") as f:
            f.write(out)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, target)
    except OSError as e:
        try:
            os.unlink(temp)
        except OSError:
            pass
        return ("failed", path, target, str(e), 0, 0, [])
    return ("converted", path, target, "", len(data), len(out), found)


def _convert_batch(jobs, options):
    return [_convert_one(path, target, options) for path, target in jobs]


def _default_client():
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:
        return None


def convert(
    paths_or_glob,
    out_dir,
    *,
    client=None,
    scale=1,
    quality=85,
    auto_orient=True,
    format="jpeg",
    threads_per_task=1,
    files_per_task=1,
):
    """Converts a tree of JPEG files into thumbnails or re-encoded files, over a Dask cluster.

    paths_or_glob: a folder (every JPEG below it), a glob or a list of paths
        (see find_images); outputs keep the paths relative to that root,
        under out_dir, with the format's suffix (.jpg, .png, .ppm).
    client: the distributed.Client whose cluster does the work; None takes
        the current client if there is one, else runs in this process.
    scale: 1, 2, 4 or 8 (outputs 1/scale of the size); quality: 1..100 for
        JPEG output; auto_orient: turn pictures upright by their Exif tag.
    format: "jpeg", "png" or "ppm" (gray images give PGM in a .ppm file, as
        the tool writes them).
    threads_per_task: threads= of each decode.
    files_per_task: files one task converts (more for many tiny files).

    Each output is written to a temporary file beside it and renamed into
    place, so it is whole or absent; an output that exists when the run
    starts is skipped, so a run that was stopped resumes where it was. A task
    lost with a dying worker runs again elsewhere (Dask's own retry). The bytes are
    those of the tessera tool with the same options (see convert_bytes).
    Returns a ConvertReport: counts, failures with their messages, warnings
    of damaged inputs, bytes read and written by this run.
    """
    if format not in _OUTPUT_SUFFIXES:
        raise ValueError(f"format must be 'jpeg', 'png' or 'ppm', not {format!r}")
    options = dict(scale=tessera._scale(scale), quality=tessera._whole("quality", quality, 1, 100),
                   auto_orient=bool(auto_orient), format=format,
                   threads=tessera._whole("threads_per_task", threads_per_task, 1))
    files_per_task = tessera._whole("files_per_task", files_per_task, 1)
    paths, root = find_images(paths_or_glob)
    out_dir = os.fspath(out_dir)
    jobs = [(p, _output_name(p, root, out_dir, format)) for p in paths]
    targets = {}
    for path, target in jobs:
        if target in targets:
            raise ValueError(f"{targets[target]} and {path} would both be written to {target}")
        targets[target] = path
    # Outputs done before this run are skipped here, where the paths were
    # found: a worker cannot tell an output of an earlier run from one its
    # own task wrote before a restart.
    report = ConvertReport(total=len(jobs))
    todo = [(path, target) for path, target in jobs if not os.path.exists(target)]
    report.skipped = len(jobs) - len(todo)
    batches = [todo[i:i + files_per_task] for i in range(0, len(todo), files_per_task)]
    if client is None:
        client = _default_client()
    if client is None:
        results = (_convert_batch(batch, options) for batch in batches)
    else:
        from distributed import as_completed

        futures = client.map(_convert_batch, batches, options=options, pure=False)
        results = (future.result() for future in as_completed(futures))
    for batch in results:
        for state, path, target, message, size_in, size_out, found in batch:
            if state == "failed":
                report.failures.append((path, message))
            else:
                report.converted += 1
                report.done.append(target)
                report.bytes_in += size_in
                report.bytes_out += size_out
                report.warnings += [(path, text) for text in found]
    report.failures.sort()
    report.warnings.sort()
    report.done.sort()
    return report
