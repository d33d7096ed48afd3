"""tessera.dask: bags and stacks of images, and convert on a LocalCluster of two
worker processes, byte for byte against the tessera tool."""

import logging
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import tessera
import tessera.dask as td
from conftest import DATA, exif_with_orientation, fake_icc_profile, gradient

distributed = pytest.importorskip("distributed")

DAMAGED = {"bad/garbage.jpg": b"this is not a JPEG file at all",
           "bad/empty.jpg": b"",
           "bad/cut-header.jpg": None}  # filled from a real file


def _make_tree(root, count=50):
    """`count` small JPEG files in nested folders: color, gray, turned, with a
    profile, one CMYK, one cut short inside its data, and three that cannot be read."""
    files = {}
    subsamplings = ("420", "422", "444")
    for i in range(count - len(DAMAGED) - 3):
        h, w = 16 + (i * 7) % 40, 16 + (i * 11) % 48
        gray = i % 9 == 4
        options = {"quality": 60 + i % 40, "subsampling": subsamplings[i % 3],
                   "progressive": i % 4 == 1}
        if i % 5 == 2:
            options["exif"] = exif_with_orientation((6, 3, 8, 5)[i % 4])
        if i % 11 == 3:
            options["icc_profile"] = fake_icc_profile(b"GRAY" if gray else b"RGB ")
        files[f"set{i % 3}/sub{i % 2}/img{i:02d}.jpg"] = tessera.encode(
            gradient(h, w, 1 if gray else 3, seed=i), **options)
    files["set0/cmyk.jpeg"] = (DATA / "corpus" / "jpeg" / "video-001.cmyk.jpeg").read_bytes()
    whole = tessera.encode(gradient(64, 64, 3, seed=99))
    files["set1/cut-data.jpg"] = whole[: len(whole) * 2 // 3]
    files["set2/tower-gray.jpg"] = (DATA / "corpus" / "jpeg" / "tower_grayscale.jpg").read_bytes()
    for name, data in DAMAGED.items():
        files[name] = whole[:120] if data is None else data
    assert len(files) == count
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return files


def _tool_output(tool, source, format, scale, quality, auto_orient):
    """What the tessera tool writes for one input, or None when it refuses it: for
    JPEG output, decompress to PPM and compress again with the input's ICC profile."""
    decompress = [tool, "decompress", "--scale", f"1/{scale}", "-f",
                  "ppm" if format == "jpeg" else format]
    if auto_orient:
        decompress.append("--auto-orient")
    first = subprocess.run([*decompress, str(source)], capture_output=True)
    if first.returncode != 0:
        return None
    if format != "jpeg":
        return first.stdout
    compress = [tool, "compress", "-q", str(quality)]
    profile = tessera.read_icc_profile(source)
    if profile is not None:
        profile_file = source.with_name(source.name + ".icc")
        profile_file.write_bytes(profile)
        compress += ["--icc", str(profile_file)]
    second = subprocess.run(compress, input=first.stdout, capture_output=True, check=True)
    return second.stdout


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("photos")
    return root, _make_tree(root)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=logging.ERROR)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def _expect_report(report, files, root):
    bad = sorted(str(root / name) for name in DAMAGED)
    assert report.total == len(files)
    assert report.converted == len(files) - len(bad) and report.skipped == 0
    assert [path for path, _ in report.failures] == bad
    messages = dict(report.failures)
    assert messages[str(root / "bad/empty.jpg")] == "Empty input file"
    assert messages[str(root / "bad/garbage.jpg")].startswith("Not a JPEG file")
    assert [path for path, _ in report.warnings] == [str(root / "set1/cut-data.jpg")]
    assert report.bytes_in == sum(len(d) for n, d in files.items() if n not in DAMAGED)
    assert report.bytes_out == sum(os.path.getsize(p) for p in report.done)


def test_convert_on_a_cluster_matches_the_tool_and_resumes(tree, client, tmp_path, tool):
    root, files = tree
    out = tmp_path / "thumbs"
    report = td.convert(root, out, client=client, scale=2, quality=80)
    _expect_report(report, files, root)
    assert "converted=47" in repr(report) and "failed=3" in repr(report)
    for name in files:
        target = out / (os.path.splitext(name)[0] + ".jpg")
        expected = _tool_output(tool, root / name, "jpeg", 2, 80, True)
        if name in DAMAGED:
            assert expected is None and not target.exists(), name
        else:
            assert target.read_bytes() == expected, name
    assert not [p for p in out.rglob("*") if p.name.endswith(".part")]

    again = td.convert(root, out, client=client, scale=2, quality=80)
    assert (again.converted, again.skipped, again.failed) == (0, 47, 3)
    assert again.bytes_in == again.bytes_out == 0


@pytest.mark.parametrize("format", ["png", "ppm"])
def test_convert_to_image_files_matches_the_tool(tree, tmp_path, tool, format):
    root, files = tree
    names = [n for n in files if n not in DAMAGED][::4]  # every fourth file, in this process
    report = td.convert([root / n for n in names], tmp_path, scale=1, format=format,
                        files_per_task=3)
    assert report.converted == len(names) and not report.failures
    for name in names:
        target = tmp_path / (os.path.splitext(name)[0] + "." + format)
        assert target.read_bytes() == _tool_output(tool, root / name, format, 1, 0, True), name


@pytest.mark.parametrize("format", ["png", "ppm"])
def test_convert_writes_images_above_8_bits_as_the_tools_16_bit_files(tmp_path, tool, format):
    # A 12-bit gray and a 16-bit color lossless file (one arithmetic-coded):
    # at full size the very bytes of `tessera decompress`; scaled, the
    # samples of tessera.decode (the tool does not scale lossless images).
    rng = np.random.default_rng(4)
    sources = {"g12.jpg": tessera.encode(rng.integers(0, 4096, (20, 30), dtype=np.uint16),
                                         lossless=1, precision=12),
               "c16.jpg": tessera.encode(rng.integers(0, 65536, (18, 22, 3), dtype=np.uint16),
                                         lossless=4, arithmetic=True)}
    for name, data in sources.items():
        (tmp_path / name).write_bytes(data)
    full = td.convert(tmp_path, tmp_path / "full", format=format, auto_orient=False)
    assert full.converted == 2 and not full.failures
    for name in sources:
        target = tmp_path / "full" / (name[:-4] + "." + format)
        expected = subprocess.run([tool, "decompress", "-f", format, str(tmp_path / name)],
                                  capture_output=True, check=True).stdout
        assert target.read_bytes() == expected, name
    half = td.convert(tmp_path, tmp_path / "half", format="ppm", scale=2)
    assert half.converted == 2 and not half.failures
    ppm = (tmp_path / "half" / "g12.ppm").read_bytes()
    assert ppm.startswith(b"P5\n15 10\n4095\n")
    samples = np.frombuffer(ppm[len(b"P5\n15 10\n4095\n"):], ">u2").reshape(10, 15)
    assert np.array_equal(samples, tessera.decode(sources["g12.jpg"], format="GRAY",
                                                  scale=2).reshape(10, 15))


def test_convert_refuses_wrong_options_and_clashing_names(tree, tmp_path):
    root, _ = tree
    with pytest.raises(ValueError):
        td.convert(root, tmp_path, format="gif")
    with pytest.raises(ValueError):
        td.convert(root, tmp_path, scale=3)
    clash = tmp_path / "in"
    clash.mkdir()
    (clash / "a.jpg").write_bytes(b"")
    (clash / "a.jpeg").write_bytes(b"")
    with pytest.raises(ValueError, match="both be written"):
        td.convert(clash, tmp_path / "out", format="png")


def test_read_images_and_read_stack(tree, tmp_path):
    root, files = tree
    pattern = str(root / "set*" / "**" / "img0*.jpg")
    paths, _ = td.find_images(pattern)
    assert len(paths) == 10
    bag = td.read_images(pattern, scale=2, files_per_task=3)
    assert bag.npartitions == 4
    arrays = bag.compute(scheduler="sync")
    assert all(np.array_equal(a, tessera.decode(p, scale=2)) for a, p in zip(arrays, paths))

    same = [tmp_path / f"same{i}.jpg" for i in range(3)]
    for i, path in enumerate(same):
        path.write_bytes(tessera.encode(gradient(40, 24, 3, seed=i)))
    stack = td.read_stack(same, (20, 12), scale=2)
    assert stack.shape == (3, 20, 12, 3) and stack.dtype == np.uint8
    assert np.array_equal(stack[1].compute(scheduler="sync"), tessera.decode(same[1], scale=2))
    assert np.array_equal(stack.compute(scheduler="sync"),
                          np.stack([tessera.decode(p, scale=2) for p in same]))
    wrong = td.read_stack(same + [root / "set0" / "sub0" / "img00.jpg"], (20, 12), scale=2)
    with pytest.raises(ValueError, match="img00.jpg: decoded to"):
        wrong.compute(scheduler="sync")
    with pytest.raises(ValueError):
        td.read_stack(same, (20, 12, 4))


def test_a_killed_worker_loses_no_output_reported_done(tree, client, tmp_path):
    many = tmp_path / "many"
    for copy in range(4):  # 200 files, so that the run is still going when a worker dies
        _make_tree(many / f"copy{copy}")
    out = tmp_path / "out"
    result = {}
    run = threading.Thread(
        target=lambda: result.update(report=td.convert(many, out, client=client, scale=2)))
    pids = client.run(os.getpid)
    run.start()
    deadline = time.monotonic() + 30
    while not any(out.rglob("*.jpg")) and time.monotonic() < deadline:
        time.sleep(0.002)
    os.kill(next(iter(pids.values())), signal.SIGKILL)
    killed_mid_run = run.is_alive()
    run.join(60)
    assert killed_mid_run and not run.is_alive()
    report = result["report"]
    assert (report.converted, report.skipped, report.failed) == (4 * 47, 0, 4 * 3), report
    for target in report.done:
        source = many / os.path.relpath(os.path.splitext(target)[0], out)
        data = next(source.parent.glob(source.name + ".jp*g")).read_bytes()
        assert open(target, "rb").read() == td.convert_bytes(data, scale=2)[0], target
