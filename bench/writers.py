"""Other writers' streams restored: each writer's zlib stream of 400 MB of mixed data (text,
binaries, noise) and of a 400 MB disk image of mostly zeros, in a container, restored by Kelvaro
on every processor, on 2 and on 1, beside `pigz -dz` of the same stream on 1 (and rapidgzip -P15
where Debian has it installed), on tmpfs, interleaved rounds, medians, peak RSS from GNU time.

    bench/writers [--rounds 3] [--cpus 4,5] [--baseline OTHER-KELVARO] [--markdown FILE]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

MB = 1000 * 1000
# (name, writer, data): the writer's argument to kelvaro_writer, or "pigz" for pigz -z.
STREAMS = (
    ("zlib level 6 (compress)", "zlib6", "mixed"),
    ("zlib level 6, Z_SYNC_FLUSH every 256 KiB", "sync", "mixed"),
    ("pigz -z", "pigz", "mixed"),
    ("zlib Z_FIXED", "fixed", "mixed"),
    ("ISA-L level 0", "isal0", "mixed"),
    ("libdeflate level 12", "libdeflate12", "mixed"),
    ("zlib level 6, mostly-zero image", "zlib6", "image"),
    ("ISA-L level 0, mostly-zero image", "isal0", "image"),
)


def make_data(work, d):
    """mixed: 20 MB slices of the benchmark's text, binary, text, binary and noise files in turn;
    image: 400 MB of zeros with 1.6 MB of text or binary every 16 MB, and a 4 KiB of noise every
    1 MB, as a file system's image holds a few files and some metadata."""
    base = compare.make_corpus(work, 100 * MB)
    files = {k: open(base[k], "rb").read() for k in ("text", "binary", "random")}
    order = ("text", "binary", "text", "binary", "random")
    offsets = {k: 0 for k in files}
    slice_ = 20 * MB
    with open(os.path.join(d, "mixed"), "wb") as out:
        for k in range(20):
            kind = order[k % len(order)]
            at = offsets[kind] % (len(files[kind]) - slice_)
            out.write(files[kind][at:at + slice_])
            offsets[kind] += slice_
    image = bytearray(400 * MB)
    noise = files["random"]
    for k in range(0, 400 * MB, 1 * MB):
        image[k:k + 4096] = noise[k % (len(noise) - 4096):][:4096]
    for n, k in enumerate(range(0, 400 * MB, 16 * MB)):
        src = files["text" if n % 2 == 0 else "binary"]
        at = (n * 1600 * 1000) % (len(src) - 1600 * 1000)
        image[k + 8192:k + 8192 + 1600 * 1000] = src[at:at + 1600 * 1000]
    with open(os.path.join(d, "image"), "wb") as out:
        out.write(image)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", default="/var/tmp/kelvaro-bench")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default="4,5", help="the processors of the 1 and 2 runs")
    ap.add_argument("--baseline", default="", help="other kelvaro binaries timed alongside, comma-separated")
    ap.add_argument("--only", default="", help="comma-separated row numbers (1-8) to run")
    ap.add_argument("--counts", default="all,2,1", help="the processor counts to run")
    ap.add_argument("--markdown", default="")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    kelvaro = os.path.join(build, "app", "kelvaro")
    writer = os.path.join(build, "bench", "kelvaro_writer")
    os.makedirs(args.work, exist_ok=True)
    d = "/dev/shm/kelvaro-bench-writers-%d" % os.getpid()
    compare.remove(d)
    os.makedirs(d)
    make_data(args.work, d)
    rapidgzip = shutil.which("rapidgzip")
    pair = args.cpus.split(",")
    every = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    rows = [r for k, r in enumerate(STREAMS, 1)
            if not args.only or str(k) in args.only.split(",")]
    sizes = {}
    for k, (name, w, data) in enumerate(rows):
        tag = f"s{k}"
        stream = os.path.join(d, tag + ".zz")
        if w == "pigz":
            with open(stream, "wb") as f:
                subprocess.run(["pigz", "-z", "-c", os.path.join(d, data)], stdout=f, check=True)
            w = "file:" + stream
        subprocess.run([writer, w, os.path.join(d, data), os.path.join(d, tag + ".enc"),
                        compare.PASSWORD, stream], check=True, stdout=subprocess.DEVNULL)
        sizes[tag] = os.path.getsize(stream)
    compare.remove(os.path.join(d, "mixed"), os.path.join(d, "image"))
    others = [b for b in args.baseline.split(",") if b]
    binaries = [("Kelvaro", kelvaro)] + [
        ("baseline" if len(others) == 1 else f"baseline {k + 1}", b) for k, b in enumerate(others)]
    counts = {"all": every, "2": ",".join(pair[:2]), "1": pair[0]}
    runs = [(b, c) for b, _ in binaries for c in args.counts.split(",")]
    peers = [("pigz -dz, 1", ["taskset", "-c", pair[0], "pigz", "-dz", "-k", "-f"])]
    if rapidgzip:
        peers.append(("rapidgzip -P15", [rapidgzip, "-d", "-P", "15", "-k", "-f"]))
    samples = {}
    for _ in range(args.rounds):
        for k in range(len(rows)):
            tag = f"s{k}"
            for b, c in runs:
                compare.remove(os.path.join(d, tag))
                binary = dict(binaries)[b]
                samples.setdefault((tag, b, c), []).append(compare.run_kelvaro(
                    binary, tag + ".enc", d, prefix=("taskset", "-c", counts[c])))
            for label, argv in peers:
                compare.remove(os.path.join(d, tag))
                samples.setdefault((tag, label), []).append(
                    compare.run_plain(argv + [tag + ".zz"], d))
            compare.remove(os.path.join(d, tag))
    header = ["stream", "MB"] + [f"{b}, {c}" for b, c in runs] + [p for p, _ in peers]
    report = [f"Machine: {compare.machine()}",
              f"Restore on tmpfs, medians of {args.rounds} interleaved rounds, seconds "
              "(peak RSS MiB); 400 MB of data each.", "",
              "| " + " | ".join(header) + " |", "|---|" + "---:|" * (len(header) - 1)]
    for k, (name, _, _) in enumerate(rows):
        tag = f"s{k}"
        cells = [name, f"{sizes[tag] / MB:.0f}"]
        for key in [(tag, b, c) for b, c in runs] + [(tag, p) for p, _ in peers]:
            s = samples[key]
            cells.append(f"{statistics.median(x[0] for x in s):.2f} "
                         f"({max(x[1] for x in s) / 2**20:.0f})")
        report.append("| " + " | ".join(cells) + " |")
    if not rapidgzip:
        report += ["", "rapidgzip: not installed (Debian 12 has no package of it)."]
    compare.remove(d)
    compare.publish(report, args.markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
