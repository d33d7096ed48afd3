#!/usr/bin/python3
"""The Python package against the C one-call API in the same process, and
decode_many on 1, 2, 4 and 8 threads.

    cmake --preset release && cmake --build --preset release
    /usr/bin/python3 bench/python_bench.py build/release [runs] [first core]

Decode and encode of the three photos run pinned to one core (the first
core, 2 by default): tessera.decode(bytes) and tessera.encode(array) beside
tessera_decode / tessera_encode called through ctypes on the same bytes,
best and median of the runs, and the overhead of the best times. decode_many
then runs on 1, 2, 4 and 8 threads pinned to as many cores from the first
one, beside a pool of as many Python threads calling tessera.decode: a
speed-up close to the thread count shows the GIL is released.
"""

import concurrent.futures
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
first_core = int(sys.argv[3]) if len(sys.argv) > 3 else 2
sys.path.insert(0, str(build / "python"))

import tessera  # noqa: E402

sys.path.insert(0, str(ROOT / "python" / "tests"))
from c_reference import CLibrary  # noqa: E402

PHOTOS = sorted((ROOT / "tests" / "data" / "corpus" / "photo").glob("*.jpg"))
clib = CLibrary(build / "libtessera.so")


def times(call, n):
    out = []
    for _ in range(n):
        start = time.perf_counter()
        call()
        out.append(time.perf_counter() - start)
    return min(out), statistics.median(out)


def pin(cores):
    os.sched_setaffinity(0, set(cores))


def main():
    available = sorted(os.sched_getaffinity(0))
    pin([first_core])
    print(f"one core ({first_core}), {runs} runs; ms best / median")
    print(f"{'photo':40} {'step':7} {'C':>15} {'Python':>15} {'overhead':>9}")
    for photo in PHOTOS:
        data = photo.read_bytes()
        pixels = tessera.decode(data)
        for step, c_call, py_call in (
            ("decode", lambda: clib.decode_only(data), lambda: tessera.decode(data)),
            ("encode", lambda: clib.encode(pixels), lambda: tessera.encode(pixels)),
        ):
            c_call(), py_call()  # warm up
            # Interleaved, so that the machine's drift touches both alike.
            c_times, py_times = [], []
            for _ in range(runs):
                c_times.append(times(c_call, 1)[0])
                py_times.append(times(py_call, 1)[0])
            cb, cm = min(c_times) * 1e3, statistics.median(c_times) * 1e3
            pb, pm = min(py_times) * 1e3, statistics.median(py_times) * 1e3
            print(f"{photo.name:40} {step:7} {cb:7.2f}/{cm:7.2f} {pb:7.2f}/{pm:7.2f} "
                  f"{(pb / cb - 1) * 100:+8.1f}%")

    batch = [p.read_bytes() for p in PHOTOS] * 8  # 24 photos
    print(f"\ndecode_many of {len(batch)} photos (2560x1600), best / median of {max(3, runs // 3)}")
    base = None
    for threads in (1, 2, 4, 8):
        cores = [c for c in available if c >= first_core][:threads]
        if len(cores) < threads:
            print(f"{threads} threads: only {len(cores)} cores available, skipped")
            continue
        pin(cores)
        tessera.decode_many(batch[:threads], threads=threads)
        best, median = times(lambda: tessera.decode_many(batch, threads=threads), max(3, runs // 3))
        base = base or best
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            py_best, _ = times(lambda: list(pool.map(tessera.decode, batch)), max(3, runs // 3))
        print(f"{threads} threads on cores {cores[0]}-{cores[-1]}: {best * 1e3:8.1f} / "
              f"{median * 1e3:8.1f} ms, speed-up {base / best:4.2f}; "
              f"Python threads calling decode: speed-up {base / py_best:4.2f}")
    pin(available)


if __name__ == "__main__":
    main()
