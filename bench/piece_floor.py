"""Encryption on tmpfs against its floors, side by side in one run: libdeflate-6 alone over the
same 2 MiB pieces on as many threads as Kelvaro has processors (kelvaro_piece_bench floor), the
same with our check of every piece (what a checked piece cannot go below), and a plain copy of
the file (cp). With all processors and with 2 (taskset); rounds interleaved, medians. Kelvaro
types its password through a pseudo-terminal, as in bench/compare; what that and the start of
the process cost is measured on a 1 KiB file and shown above the table. GNU time gives every
run's processor time (user and system), steadier than the wall clock on a shared machine, and
Kelvaro's peak RSS.

  python3 bench/piece_floor.py --build build FILE... [--before OTHER_KELVARO] [--rounds N]
                               [--variant LABEL=KELVARO]...   (more builds to compare)
                               [--pair 6,7]   (the two processors; a busy pair skews the figures)
                               [--busy N]     (other work: a busy loop pinned to each of the last
                                               N processors, Kelvaro and the floor on all)
                               [--markdown docs/benchmark-floor.md]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
from compare import machine, remove, run_kelvaro  # noqa: E402

# GNU time as compare.py runs Kelvaro, with the processor time before the peak RSS, which
# compare.py reads as the last field.
compare.timed = lambda argv: ["/usr/bin/time", "-o", compare.RSS_FILE, "-f", "%U %S %M"] + argv


def usage():
    """(processor seconds, peak RSS MiB) of the last run under compare.timed."""
    user, system, rss = open(compare.RSS_FILE).read().split()[-3:]
    return float(user) + float(system), int(rss) / 1024


def kelvaro_run(binary, name, d, prefix):
    seconds = run_kelvaro(binary, name, d, prefix=prefix)[0]
    return (seconds,) + usage()


def floor_run(argv):
    p = subprocess.run(compare.timed(argv), check=True, capture_output=True, text=True)
    return (float(p.stdout),) + usage()


def copy_run(argv):
    start = time.monotonic()
    subprocess.run(compare.timed(argv), check=True, stdout=subprocess.DEVNULL)
    return (time.monotonic() - start,) + usage()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--before", default="", help="another kelvaro binary, e.g. of the last commit")
    ap.add_argument("--variant", action="append", default=[],
                    help="LABEL=KELVARO: one more build in every round, e.g. a trial")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pair", default="", help="the two processors, e.g. 6,7 (default: the first two)")
    ap.add_argument("--busy", type=int, default=0,
                    help="a busy loop pinned to each of the last N processors, for the whole run; "
                         "only the all-processor rows are measured")
    ap.add_argument("--markdown", default="", help="also write the report to this file")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    kelvaro = os.path.abspath(os.path.join(args.build, "app", "kelvaro"))
    bench = os.path.abspath(os.path.join(args.build, "bench", "kelvaro_piece_bench"))
    d = "/dev/shm/kelvaro-piece-floor-%d" % os.getpid()
    remove(d)
    os.makedirs(d)
    all_cpus = sorted(os.sched_getaffinity(0))
    say(f"Machine: {machine()}; load average {os.getloadavg()[0]:.1f} at the start")
    busy = [subprocess.Popen(["taskset", "-c", str(c), "sh", "-c", "while :; do :; done"])
            for c in all_cpus[len(all_cpus) - args.busy:]] if args.busy else []
    if busy:
        say(f"Other work: a busy loop pinned to each of processors "
            f"{all_cpus[len(all_cpus) - args.busy]}-{all_cpus[-1]}, all the run long")
    try:
        run_tables(args, say, kelvaro, bench, d, all_cpus)
    finally:
        for b in busy:
            b.kill()
            b.wait()
    remove(d)
    say(f"\nLoad average {os.getloadavg()[0]:.1f} at the end")
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("# Encryption against its floors\n\n")
            f.write("Made by `python3 bench/piece_floor.py " + " ".join(sys.argv[1:]) + "`.\n\n")
            f.write("\n".join(lines) + "\n")
    return 0


def run_tables(args, say, kelvaro, bench, d, all_cpus):
    with open(os.path.join(d, "small.bin"), "wb") as f:
        f.write(os.urandom(1024))
    fixed = []
    for _ in range(max(args.rounds, 5)):
        remove(os.path.join(d, "small.bin.enc"))
        fixed.append(run_kelvaro(kelvaro, "small.bin", d)[0])
    remove(os.path.join(d, "small.bin"), os.path.join(d, "small.bin.enc"))
    say(f"Kelvaro on a 1 KiB file (the start, the prompt, the password typed): "
        f"{statistics.median(fixed):.3f} s, median of {len(fixed)}")
    say(f"tmpfs, {args.rounds} rounds interleaved, medians (min-max); processor time is user and "
        "system from GNU time, peak RSS the largest\n")
    say("The floor's processor time is that of its three passes and its reading of the file; "
        "compare it between Kelvaro's rows.\n")
    say("| file | processors | tool | seconds | / libdeflate-6 | / cp | processor s | peak RSS MiB |")
    say("|---|---|---|---:|---:|---:|---:|---:|")
    for path in args.files:
        name = os.path.basename(path)
        src = os.path.join(d, name)
        shutil.copy(path, src)
        pair = [int(c) for c in args.pair.split(",")] if args.pair else all_cpus[:2]
        for label, cpus in (("all", all_cpus),) + ((("2", pair),) if not args.busy else ()):
            prefix = ["taskset", "-c", ",".join(map(str, cpus))]
            tools = [("kelvaro", lambda: kelvaro_run(kelvaro, name, d, prefix))]
            if args.before:
                tools.append(("kelvaro before", lambda: kelvaro_run(args.before, name, d, prefix)))
            for variant in args.variant:
                tag, binary = variant.split("=", 1)
                tools.append((f"kelvaro {tag}", lambda b=binary: kelvaro_run(b, name, d, prefix)))
            tools += [
                ("libdeflate-6 alone",
                 lambda: floor_run(prefix + [bench, "floor", str(len(cpus)), src])),
                ("libdeflate-6 + our check",
                 lambda: floor_run(prefix + [bench, "floor", str(len(cpus)), src, "checked"])),
                ("cp", lambda: copy_run(prefix + ["cp", src, src + ".copy"])),
            ]
            samples = {t: [] for t, _ in tools}
            for _ in range(args.rounds):
                for t, fn in tools:
                    remove(src + ".enc", src + ".copy")
                    samples[t].append(fn())
            med = {t: statistics.median(x[0] for x in s) for t, s in samples.items()}
            cpu = {t: statistics.median(x[1] for x in s) for t, s in samples.items()}
            for t, _ in tools:
                s = [x[0] for x in samples[t]]
                # The floor's peak RSS holds the whole file: not a figure to compare.
                rss = f"{max(x[2] for x in samples[t]):.1f}" if t.startswith("kelvaro") else ""
                say(f"| {name} | {label} | {t} | {med[t]:.3f} ({min(s):.3f}-{max(s):.3f}) | "
                    f"{med[t] / med['libdeflate-6 alone']:.2f} | {med[t] / med['cp']:.2f} | "
                    f"{cpu[t]:.2f} | {rss} |")
        remove(src, src + ".enc", src + ".copy")


if __name__ == "__main__":
    sys.exit(main())
