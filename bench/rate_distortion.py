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
import multiprocessing
import os
import shutil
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


def smooth_noise(rng, size, octaves, lowest=4, falloff=0.6):
    """Sum of upsampled noise octaves (value noise), scaled to 0..1."""
    out = np.zeros((size, size))
    amplitude = 1.0
    cells = lowest
    for _ in range(octaves):
        n = rng.standard_normal((cells + 1, cells + 1))
        # Bilinear upsampling of the coarse grid.
        t = np.linspace(0, cells, size, endpoint=False)
        i = t.astype(int)
        f = t - i
        rows = n[i] * (1 - f)[:, None] + n[i + 1] * f[:, None]
        out += amplitude * (rows[:, i] * (1 - f)[None, :] + rows[:, i + 1] * f[None, :])
        amplitude *= falloff
        cells *= 2
    return (out - out.min()) / (out.max() - out.min())


def blur(a, passes=1):
    for _ in range(passes):
        a = (a + np.roll(a, 1, 0) + np.roll(a, -1, 0) + np.roll(a, 1, 1) + np.roll(a, -1, 1)) / 5
    return a


def generated_images(rng, size=768):
    """Kinds the corpus lacks, each drawn from noise and shapes."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    images = {}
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
    soft = (ink + np.roll(ink, 1, 0) + np.roll(ink, 1, 1) + np.roll(np.roll(ink, 1, 0), 1, 1)) / 4
    text = paper * (1 - 0.85 * soft)
    images["text-on-paper"] = np.stack([text, text * 0.98, text * 0.93], axis=2)
    # Foliage: octaves of blocky noise in greens.
    leaves = np.zeros((size, size))
    for octave in range(1, 7):
        n = rng.standard_normal((size >> (7 - octave) or 1, size >> (7 - octave) or 1))
        reps = size // n.shape[0]
        leaves += np.kron(n, np.ones((reps, reps)))[:size, :size] / octave
    leaves = (leaves - leaves.min()) / (leaves.max() - leaves.min())
    images["foliage"] = np.stack([40 + 90 * leaves ** 2, 60 + 150 * leaves, 20 + 60 * leaves ** 3], axis=2)
    # Night sky: a dark gradient, sensor noise and stars.
    sky = 8 + 20 * (y / size) + 2.5 * rng.standard_normal((size, size))
    sky = np.stack([sky * 0.8, sky * 0.9, sky * 1.3], axis=2)
    for _ in range(400):
        cy, cx = rng.integers(0, size, 2)
        r = rng.uniform(0.6, 2.0)
        sky += (rng.uniform(80, 240) * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * r * r)))[:, :, None]
    images["night-sky"] = sky
    # A face: shaded skin oval, eyes, brows, lips and hair strands before a
    # soft background.
    cx, cy = size * (0.5 + 0.04 * rng.standard_normal()), size * 0.52
    d = ((x - cx) / (size * 0.25)) ** 2 + ((y - cy) / (size * 0.34)) ** 2
    skin = np.clip(1.15 - d, 0, 1) ** 0.3 * (d < 1)
    light = 0.75 + 0.25 * np.clip((x - cx + size * 0.2) / (size * 0.5), 0, 1)
    back = 60 + 80 * smooth_noise(rng, size, 3)
    face = np.stack([back * 0.6, back * 0.7, back * 0.9], axis=2)
    tone = np.array([205, 150, 125]) * (light * (0.85 + 0.05 * rng.standard_normal((size, size))))[:, :, None]
    face = face * (1 - skin[:, :, None]) + tone * skin[:, :, None]
    for ex in (-1, 1):
        ecx, ecy = cx + ex * size * 0.1, cy - size * 0.06
        e = ((x - ecx) / (size * 0.045)) ** 2 + ((y - ecy) / (size * 0.02)) ** 2
        face[e < 1] = [235, 230, 225]
        iris = (x - ecx) ** 2 + (y - ecy) ** 2 < (size * 0.016) ** 2
        face[iris] = [70, 45, 30]
        brow = (np.abs(y - (ecy - size * 0.05 + 0.002 * (x - ecx) ** 2 / size * 10)) < size * 0.008) & \
            (np.abs(x - ecx) < size * 0.06)
        face[brow] = [60, 40, 30]
    lips = ((x - cx) / (size * 0.08)) ** 2 + ((y - cy - size * 0.17) / (size * 0.025)) ** 2 < 1
    face[lips] = face[lips] * 0.5 + np.array([180, 70, 80]) * 0.5
    hair = (d > 0.8) & (y < cy - size * 0.1) & (d < 2.2)
    strands = 40 + 30 * np.sin(x / 3.0 + 8 * smooth_noise(rng, size, 4, lowest=8))
    face[hair] = np.stack([strands, strands * 0.7, strands * 0.5], axis=2)[hair]
    images["face"] = np.stack([blur(face[:, :, c]) for c in range(3)], axis=2)
    # Clouds in a blue sky: smooth, low contrast, large gradients.
    cloud = smooth_noise(rng, size, 6, lowest=3, falloff=0.55)
    cloud = np.clip((cloud - 0.45) * 2.5, 0, 1)
    blue = np.stack([70 + 60 * y / size, 120 + 60 * y / size, 200 + 40 * y / size], axis=2)
    images["clouds"] = blue * (1 - cloud[:, :, None]) + (235 - 40 * cloud[:, :, None] ** 2) * cloud[:, :, None]
    # A brick wall: courses of bricks with mortar and grain.
    course, brick = 32, 72
    row = (y // course).astype(int)
    offset = (row % 2) * brick / 2
    mortar = ((y % course) < 4) | (((x + offset) % brick) < 4)
    shade = rng.uniform(0.75, 1.1, (size // course + 1, size // brick + 2))
    tint = shade[row, ((x + offset) // brick).astype(int)]
    grain = 1 + 0.08 * rng.standard_normal((size, size)) + 0.1 * (smooth_noise(rng, size, 5, lowest=16) - 0.5)
    wall = np.stack([150 * tint * grain, 70 * tint * grain, 50 * tint * grain], axis=2)
    wall[mortar] = np.array([170, 165, 155])[None, :] * grain[mortar][:, None]
    images["brick-wall"] = wall
    # Water: ripples of several wavelengths and glints.
    ripple = sum(np.sin((x * np.cos(a) + y * np.sin(a)) / w + p)
                 for a, w, p in zip(rng.uniform(0, np.pi, 6), rng.uniform(3, 20, 6), rng.uniform(0, 6, 6)))
    ripple = ripple / 6 + 0.4 * (smooth_noise(rng, size, 4, lowest=6) - 0.5)
    water = np.stack([20 + 30 * ripple, 70 + 40 * ripple, 110 + 50 * ripple], axis=2)
    water += 140 * np.clip(ripple - 0.55, 0, 1)[:, :, None] ** 2 * 4
    images["water"] = water
    # Woven fabric: a fine periodic twill with a fold.
    fold = 0.75 + 0.25 * np.sin(x / size * 5 + 2 * smooth_noise(rng, size, 2))
    weave = 0.5 + 0.5 * np.sign(np.sin((x + y) * np.pi / 3)) * np.sin(x * np.pi / 2) * np.sin(y * np.pi / 2)
    cloth = (0.6 + 0.4 * weave) * fold
    images["fabric"] = np.stack([160 * cloth, 50 * cloth, 60 * cloth], axis=2) + 3 * rng.standard_normal((size, size, 1))
    # A city at dusk: towers with lit windows against a graded sky.
    city = np.stack([40 + 60 * y / size, 30 + 40 * y / size, 60 + 30 * y / size], axis=2)
    left = 0
    while left < size:
        w = int(rng.integers(50, 130))
        top = int(rng.integers(size // 5, size * 3 // 4))
        city[top:, left:left + w] = rng.uniform(15, 35)
        for wy in range(top + 8, size - 6, 14):
            for wx in range(left + 6, min(left + w, size) - 6, 11):
                if rng.random() < 0.45:
                    city[wy:wy + 7, wx:wx + 5] = np.array([230, 200, 120]) * rng.uniform(0.6, 1.0)
        left += w + int(rng.integers(0, 10))
    images["city-dusk"] = city + 2 * rng.standard_normal((size, size, 1))
    # Sand: fine grain with pebbles and ripples of the wind.
    sand = 0.6 + 0.15 * np.sin(y / 9.0 + 3 * smooth_noise(rng, size, 3)) + 0.12 * rng.standard_normal((size, size))
    for _ in range(120):
        cy, cx = rng.integers(0, size, 2)
        r = rng.uniform(3, 12)
        sand[(y - cy) ** 2 + (x - cx) ** 2 < r * r] = rng.uniform(0.3, 0.9)
    sand = blur(sand)
    images["sand"] = np.stack([200 * sand, 170 * sand, 120 * sand], axis=2)
    # A chart as a screen shows it: flat fills, grid lines, bars, labels.
    chart = np.full((size, size, 3), 250.0)
    chart[::48, :] = 210
    chart[:, ::48] = 210
    colors = [[66, 133, 244], [219, 68, 55], [244, 180, 0], [15, 157, 88]]
    for i in range(12):
        h = int(rng.integers(60, size - 120))
        chart[size - 60 - h:size - 60, 60 + i * 56:100 + i * 56] = colors[i % 4]
        chart[size - 45:size - 35, 62 + i * 56:98 + i * 56] = 60
    chart[size - 60:size - 58, 40:size - 20] = 30
    chart[20:size - 58, 40:42] = 30
    images["chart"] = chart
    clip = lambda a: np.clip(a + 0.5, 0, 255).astype(np.uint8)
    return {k: clip(v) for k, v in images.items()}


def image_set(tool, work, full=False, training=False):
    """The measured set: the corpus photos (halved unless full, since a
    decoded JPEG recompressed at its own quality would requantize to itself),
    tower (halved likewise) and the generated kinds. The training set, on
    which the tables and lambdas were tuned, shares no pixels with it: the
    photos' full-size centres and the generated kinds from another seed."""
    images = {}
    photo_dir = os.path.join(ROOT, "tests/data/corpus/photo")
    sources = [os.path.join(photo_dir, n) for n in sorted(os.listdir(photo_dir))]
    sources.append(os.path.join(ROOT, "tests/data/corpus/jpeg/tower.jpg"))
    path = os.path.join(work, "decoded.ppm")
    for source in sources:
        subprocess.run([tool, "decompress", "-o", path, source], check=True)
        image = read_ppm(path)
        name = os.path.basename(source).split("-")[0].split(".")[0]
        if training:
            h, w = image.shape[:2]
            ch, cw = min(h, 512), min(w, 512)
            image = image[(h - ch) // 2:(h + ch) // 2, (w - cw) // 2:(w + cw) // 2]
        elif not full or name == "tower":
            image = halve(image)
        images[name] = image
    images.update(generated_images(np.random.default_rng(7 if training else 23), 512 if training else 768))
    return images


def luma(image):
    x = image.astype(np.float64)
    return 0.299 * x[:, :, 0] + 0.587 * x[:, :, 1] + 0.114 * x[:, :, 2]


def measure(job):
    """One file: (tool, source path, quality, effort, mode, tune, tables) ->
    (size, SSIM of luma, PSNR of RGB)."""
    tool, source_path, quality, effort, mode, tune, tables = job
    work = tempfile.mkdtemp(prefix="rate_distortion_one_")
    out = os.path.join(work, "out.jpg")
    back = os.path.join(work, "back.ppm")
    # No --quant-table unless asked: the effort levels choose their own.
    named = ["--quant-table", tables] if tables and effort > 0 else []
    subprocess.run([tool, "compress", "-q", str(quality), "--effort", str(effort), "--tune", tune]
                   + named + MODES[mode] + ["-o", out, source_path], check=True)
    subprocess.run([tool, "decompress", "-o", back, out], check=True)
    source = read_ppm(source_path)
    decoded = read_ppm(back)
    size = os.path.getsize(out)
    shutil.rmtree(work)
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
    parser.add_argument("--training", action="store_true", help="the training set instead")
    parser.add_argument("--modes", default="sequential,progressive")
    parser.add_argument("--efforts", default="0,1,2,3")
    parser.add_argument("--tune", default="ssim")
    parser.add_argument("--quant-table", default="",
                        help="named tables for the levels above 0 (default: their own choice; "
                             "effort 0 keeps the standard's)")
    parser.add_argument("--jobs", type=int, default=6, help="files measured at once")
    parser.add_argument("--markdown")
    parser.add_argument("--plot")
    args = parser.parse_args()
    modes = args.modes.split(",")
    efforts = [int(e) for e in args.efforts.split(",")]

    work = tempfile.mkdtemp(prefix="rate_distortion_")
    images = image_set(args.tool, work, args.full, args.training)
    images = {k: v for k, v in images.items() if args.only in k}

    jobs, keys = [], []
    for name, image in images.items():
        source_path = os.path.join(work, name + ".ppm")
        write_ppm(source_path, image)
        for mode in modes:
            for effort in efforts:
                for q in QUALITIES:
                    jobs.append((args.tool, source_path, q, effort, mode, args.tune, args.quant_table))
                    keys.append((name, mode, effort))
    with multiprocessing.Pool(args.jobs) as pool:
        measured = pool.map(measure, jobs)
    results = {}  # (image, mode, effort) -> list of (bpp, ssim, psnr), by quality
    for key, (size, ssim, psnr) in zip(keys, measured):
        pixels = images[key[0]].shape[0] * images[key[0]].shape[1]
        results.setdefault(key, []).append((8.0 * size / pixels, ssim, psnr))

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
        mode = "progressive" if "progressive" in modes else modes[0]
        columns = 5
        rows_of_plots = (len(names) + columns - 1) // columns
        fig, axes = plt.subplots(rows_of_plots, columns, figsize=(4 * columns, 3.4 * rows_of_plots),
                                 squeeze=False)
        for ax, name in zip(axes.flat, names):
            for effort in efforts:
                rows = results[(name, mode, effort)]
                ax.plot([r[0] for r in rows], ssim_db([r[1] for r in rows]), marker=".",
                        label="effort %d" % effort)
            ax.set_title("%s (%s)" % (name, mode))
            ax.set_xlabel("bits per pixel")
            ax.set_ylabel("SSIM (dB)")
            ax.grid(True)
        for ax in list(axes.flat)[len(names):]:
            ax.axis("off")
        axes.flat[0].legend()
        fig.tight_layout()
        fig.savefig(args.plot, dpi=80)


if __name__ == "__main__":
    main()
