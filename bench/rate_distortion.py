#!/usr/bin/python3
"""File size against quality for each effort level of the tessera tool.

For the corpus photos (halved, unless --full) and generated images of other
kinds, at qualities 30..95, every effort level in sequential (optimized
tables) and progressive mode: bytes per pixel, SSIM of luma and PSNR of RGB
after decoding. Prints the BD-rate (Bjontegaard: the mean size change at
equal quality) of each level against effort 0 per image and mode, writes
the table as Markdown and the curves as a PNG.

    /usr/bin/python3 bench/rate_distortion.py [--tool build/release/tools/tessera]
        [--full] [--markdown docs/rate_distortion.md] [--plot docs/rate_distortion.png]

Needs python3-numpy, python3-skimage and python3-matplotlib (Debian). Run by
hand; encode speed beside stb_image_write is codec_bench's ("effort" settings).
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from skimage.metrics import structural_similarity

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUALITIES = [30, 40, 50, 60, 70, 80, 90, 95]
MODES = {"sequential": ["--optimize"], "progressive": ["--progressive"]}


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    width, height = int(fields[1]), int(fields[2])
    channels = 3 if fields[0] == b"P6" else 1
    pixels = np.frombuffer(data, np.uint8, width * height * channels, pos)
    return pixels.reshape(height, width, channels)


def write_ppm(path, image):
    height, width = image.shape[:2]
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(np.ascontiguousarray(image, np.uint8).tobytes())


def halve(image):
    h, w = image.shape[0] // 2 * 2, image.shape[1] // 2 * 2
    x = image[:h, :w].astype(np.float64)
    return ((x[0::2, 0::2] + x[1::2, 0::2] + x[0::2, 1::2] + x[1::2, 1::2]) / 4 + 0.5).astype(np.uint8)


def generated_images(rng):
    """Kinds the corpus lacks: text on paper, foliage, a night sky."""
    size = 768
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    # Text on paper: off-white with fibres, lines of dark strokes.
    paper = 235 + 6 * rng.standard_normal((size, size))
    ink = np.zeros((size, size))
    for line in range(40, size - 40, 28):
        pos = 30
        while pos < size - 40:
            word = rng.integers(3, 9)
            for _ in range(word):
                w = rng.integers(5, 10)
                kind = rng.integers(0, 3)
                if kind == 0:
                    ink[line:line + 14, pos:pos + 2] = 1
                elif kind == 1:
                    ink[line + 6:line + 8, pos:pos + w] = 1
                ink[line + 12:line + 14, pos:pos + w] = 1 if kind == 2 else ink[line + 12:line + 14, pos:pos + w]
                ink[line:line + 2, pos:pos + w] = 1 if kind != 1 else 0
                pos += w + 2
            pos += 8
    blur = (ink + np.roll(ink, 1, 0) + np.roll(ink, 1, 1) + np.roll(np.roll(ink, 1, 0), 1, 1)) / 4
    text = paper * (1 - 0.85 * blur)
    text = np.stack([text, text * 0.98, text * 0.93], axis=2)
    # Foliage: octaves of noise in greens.
    leaves = np.zeros((size, size))
    for octave in range(1, 7):
        n = rng.standard_normal((size >> (7 - octave) or 1, size >> (7 - octave) or 1))
        reps = size // n.shape[0]
        leaves += np.kron(n, np.ones((reps, reps)))[:size, :size] / octave
    leaves = (leaves - leaves.min()) / (leaves.max() - leaves.min())
    foliage = np.stack([40 + 90 * leaves ** 2, 60 + 150 * leaves, 20 + 60 * leaves ** 3], axis=2)
    # Night sky: a dark gradient, sensor noise and stars.
    sky = 8 + 20 * (y / size) + 2.5 * rng.standard_normal((size, size))
    sky = np.stack([sky * 0.8, sky * 0.9, sky * 1.3], axis=2)
    for _ in range(400):
        cy, cx = rng.integers(0, size, 2)
        r = rng.uniform(0.6, 2.0)
        sky += (rng.uniform(80, 240) * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * r * r)))[:, :, None]
    clip = lambda a: np.clip(a + 0.5, 0, 255).astype(np.uint8)
    return {"text-on-paper": clip(text), "foliage": clip(foliage), "night-sky": clip(sky)}


def luma(image):
    x = image.astype(np.float64)
    return 0.299 * x[:, :, 0] + 0.587 * x[:, :, 1] + 0.114 * x[:, :, 2]


def measure(tool, work, source_path, source, quality, effort, mode, tune, tables):
    out = os.path.join(work, "out.jpg")
    back = os.path.join(work, "back.ppm")
    subprocess.run([tool, "compress", "-q", str(quality), "--effort", str(effort), "--tune", tune,
                    "--quant-table", tables if effort > 0 else "standard"] + MODES[mode]
                   + ["-o", out, source_path], check=True)
    subprocess.run([tool, "decompress", "-o", back, out], check=True)
    decoded = read_ppm(back)
    size = os.path.getsize(out)
    ssim = structural_similarity(luma(source), luma(decoded), data_range=255)
    mse = np.mean((source.astype(np.float64) - decoded) ** 2)
    psnr = 10 * np.log10(255 ** 2 / max(mse, 1e-9))
    return size, ssim, psnr


def bd_rate(rates_a, quality_a, rates_b, quality_b):
    """Mean change of size of b against a at equal quality (Bjontegaard)."""
    la, lb = np.log(rates_a), np.log(rates_b)
    pa = np.polyfit(quality_a, la, 3)
    pb = np.polyfit(quality_b, lb, 3)
    lo = max(min(quality_a), min(quality_b))
    hi = min(max(quality_a), max(quality_b))
    ia, ib = np.polyint(pa), np.polyint(pb)
    mean_a = (np.polyval(ia, hi) - np.polyval(ia, lo)) / (hi - lo)
    mean_b = (np.polyval(ib, hi) - np.polyval(ib, lo)) / (hi - lo)
    return np.exp(mean_b - mean_a) - 1


def ssim_db(s):
    return -10 * np.log10(np.maximum(1 - np.asarray(s), 1e-9))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(ROOT, "build/release/tools/tessera"))
    parser.add_argument("--full", action="store_true", help="photos at full size")
    parser.add_argument("--only", default="", help="images whose name contains this")
    parser.add_argument("--modes", default="sequential,progressive")
    parser.add_argument("--efforts", default="0,1,2,3")
    parser.add_argument("--tune", default="ssim")
    parser.add_argument("--quant-table", default="standard",
                        help="tables for the levels above 0 (effort 0 keeps the standard's)")
    parser.add_argument("--markdown")
    parser.add_argument("--plot")
    args = parser.parse_args()
    modes = args.modes.split(",")
    efforts = [int(e) for e in args.efforts.split(",")]

    work = tempfile.mkdtemp(prefix="rate_distortion_")
    images = {}
    photo_dir = os.path.join(ROOT, "tests/data/corpus/photo")
    for name in sorted(os.listdir(photo_dir)):
        path = os.path.join(work, "decoded.ppm")
        subprocess.run([args.tool, "decompress", "-o", path, os.path.join(photo_dir, name)], check=True)
        image = read_ppm(path)
        images[name.split("-")[0]] = image if args.full else halve(image)
    path = os.path.join(work, "decoded.ppm")
    subprocess.run([args.tool, "decompress", "-o", path,
                    os.path.join(ROOT, "tests/data/corpus/jpeg/tower.jpg")], check=True)
    # Halved like the photos: at its own quality a decoded JPEG would
    # requantize to itself.
    images["tower"] = halve(read_ppm(path))
    images.update(generated_images(np.random.default_rng(23)))
    images = {k: v for k, v in images.items() if args.only in k}

    results = {}  # (image, mode, effort) -> list of (bpp, ssim, psnr)
    for name, image in images.items():
        source_path = os.path.join(work, name + ".ppm")
        write_ppm(source_path, image)
        pixels = image.shape[0] * image.shape[1]
        for mode in modes:
            for effort in efforts:
                rows = []
                for q in QUALITIES:
                    size, ssim, psnr = measure(args.tool, work, source_path, image, q, effort, mode, args.tune,
                                                 args.quant_table)
                    rows.append((8.0 * size / pixels, ssim, psnr))
                results[(name, mode, effort)] = rows
            print(name, mode, "done", file=sys.stderr)

    lines = ["| image | mode | effort | BD-rate at equal SSIM | BD-rate at equal PSNR | bpp q30..q95 |",
             "|---|---|---|---|---|---|"]
    averages = {}
    for (name, mode, effort), rows in results.items():
        if effort == 0:
            continue
        base = results[(name, mode, 0)]
        bpp0 = [r[0] for r in base]
        bpp = [r[0] for r in rows]
        bd_ssim = bd_rate(bpp0, ssim_db([r[1] for r in base]), bpp, ssim_db([r[1] for r in rows]))
        bd_psnr = bd_rate(bpp0, [r[2] for r in base], bpp, [r[2] for r in rows])
        averages.setdefault((mode, effort), []).append((bd_ssim, bd_psnr))
        lines.append("| %s | %s | %d | %+.1f%% | %+.1f%% | %s |" % (
            name, mode, effort, 100 * bd_ssim, 100 * bd_psnr, " ".join("%.2f" % b for b in bpp)))
    lines.append("")
    lines.append("| mode | effort | mean BD-rate SSIM | worst photo | mean BD-rate PSNR |")
    lines.append("|---|---|---|---|---|")
    for (mode, effort), values in sorted(averages.items()):
        s = [v[0] for v in values]
        lines.append("| %s | %d | %+.1f%% | %+.1f%% | %+.1f%% |" % (
            mode, effort, 100 * np.mean(s), 100 * max(s), 100 * np.mean([v[1] for v in values])))
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        names = list(images)
        fig, axes = plt.subplots(2, (len(names) + 1) // 2, figsize=(4 * ((len(names) + 1) // 2), 7))
        for ax, name in zip(axes.flat, names):
            for effort in efforts:
                rows = results[(name, modes[0], effort)]
                ax.plot([r[0] for r in rows], ssim_db([r[1] for r in rows]), marker=".",
                        label="effort %d" % effort)
            ax.set_title("%s (%s)" % (name, modes[0]))
            ax.set_xlabel("bits per pixel")
            ax.set_ylabel("SSIM (dB)")
            ax.grid(True)
        axes.flat[0].legend()
        fig.tight_layout()
        fig.savefig(args.plot, dpi=80)


if __name__ == "__main__":
    main()
