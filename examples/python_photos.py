#!/usr/bin/python3
"""The Python package in use: decode, encode, metadata, a lossless turn, and a
folder converted on a Dask cluster; with a third argument, a lossless image
of more than 8 bits decoded and coded again. The README and docs/python.md
quote it.

    PYTHONPATH=build/debug/python examples/python_photos.py tests/data/corpus/jpeg/tower.jpg OUT_DIR \
        [tests/data/lossless/pvrg-gray12-p1.jpg]
"""

import pathlib
import sys
import warnings

import tessera
import tessera.dask


def main(source, out_dir):
    out_dir.mkdir(parents=True, exist_ok=True)

    # Bytes or a path in, a (height, width, 3) uint8 array out.
    pixels = tessera.decode(source)
    thumb = tessera.decode(source, scale=4, format="GRAY")
    jpeg = tessera.encode(pixels, quality=90, subsampling="444", progressive=True)
    print(tessera.info(jpeg))

    # Many at once: native threads, arrays in order.
    arrays = tessera.decode_many([source] * 8, threads=4, scale=2)

    try:
        tessera.decode(b"not a JPEG")
    except tessera.Error as e:
        print(f"refused: {e} (code {e.code})")
    with warnings.catch_warnings():
        warnings.simplefilter("error", tessera.DataWarning)  # damaged data raise here
        tessera.decode(jpeg)

    # Lossless, and upright by the Exif tag.
    turned = tessera.transform(jpeg, rotate=90)
    upright = tessera.decode(source, auto_orient=True)

    (out_dir / "turned.jpg").write_bytes(turned)
    assert thumb.shape[2] == 1 and len(arrays) == 8 and upright.ndim == 3
    return out_dir


def wide_samples(scan_file):
    # Above 8 bits (a lossless 12-bit scan): uint16 arrays, samples 0..4095.
    scan = tessera.decode(scan_file, format="GRAY")
    view = tessera.decode(scan_file, format="GRAY", depth=8)  # 8-bit, for a screen

    same = tessera.encode(scan, lossless=1, precision=12)
    assert (tessera.decode(same, format="GRAY") == scan).all()

    print(tessera.info(scan_file))
    assert scan.dtype.name == "uint16" and view.dtype.name == "uint8"


def convert_folder(photos, out_dir):
    from distributed import Client, LocalCluster

    # On one machine; Client("tcp://scheduler:8786") reaches a real cluster.
    with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster) as client:
        report = tessera.dask.convert(photos, out_dir, client=client, scale=4, quality=85)
    print(report)
    for path, message in report.failures:
        print(f"{path}: {message}")
    return report


if __name__ == "__main__":
    source, out_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    main(source, out_dir)
    if len(sys.argv) > 3:
        wide_samples(pathlib.Path(sys.argv[3]))
    report = convert_folder(str(source.parent / "*.jp*g"), out_dir / "thumbs")
    sys.exit(0 if report.converted + report.skipped == report.total else 1)
