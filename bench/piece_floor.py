"""Encryption on tmpfs against its floors, side by side in one run: libdeflate-6 alone over the
same 2 MiB pieces on as many threads as Kelvaro has processors (kelvaro_piece_bench floor), and
a plain copy of the file (cp). With all processors and with 2 (taskset); rounds interleaved,
medians. Kelvaro types its password through a pseudo-terminal, as in bench/compare.

  python3 bench/piece_floor.py --build build FILE... [--before OTHER_KELVARO] [--rounds N]
                               [--pair 6,7]   (the two processors; a busy pair skews the figures)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import machine, remove, run_kelvaro  # noqa: E402


def seconds_of(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--before", default="", help="another kelvaro binary, e.g. of the last commit")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pair", default="", help="the two processors, e.g. 6,7 (default: the first two)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    kelvaro = os.path.abspath(os.path.join(args.build, "app", "kelvaro"))
    bench = os.path.abspath(os.path.join(args.build, "bench", "kelvaro_piece_bench"))
    d = "/dev/shm/kelvaro-piece-floor"
    remove(d)
    os.makedirs(d)
    all_cpus = sorted(os.sched_getaffinity(0))
    print(f"Machine: {machine()}; load average {os.getloadavg()[0]:.1f} at the start")
    print(f"tmpfs, {args.rounds} rounds interleaved, medians (min-max)\n")
    print("| file | processors | tool | seconds | / libdeflate-6 | / cp |")
    print("|---|---|---|---:|---:|---:|")
    for path in args.files:
        name = os.path.basename(path)
        src = os.path.join(d, name)
        shutil.copy(path, src)
        pair = [int(c) for c in args.pair.split(",")] if args.pair else all_cpus[:2]
        for label, cpus in (("all", all_cpus), ("2", pair)):
            prefix = ["taskset", "-c", ",".join(map(str, cpus))]
            tools = [("kelvaro", lambda: run_kelvaro(kelvaro, name, d, prefix=prefix)[0])]
            if args.before:
                tools.append(("kelvaro before",
                              lambda: run_kelvaro(args.before, name, d, prefix=prefix)[0]))
            tools += [
                ("libdeflate-6 alone",
                 lambda: float(subprocess.run(prefix + [bench, "floor", str(len(cpus)), src],
                                              check=True, capture_output=True, text=True).stdout)),
                ("cp", lambda: seconds_of(prefix + ["cp", src, src + ".copy"])),
            ]
            samples = {t: [] for t, _ in tools}
            for _ in range(args.rounds):
                for t, fn in tools:
                    remove(src + ".enc", src + ".copy")
                    samples[t].append(fn())
            med = {t: statistics.median(s) for t, s in samples.items()}
            for t, _ in tools:
                s = samples[t]
                print(f"| {name} | {label} | {t} | {med[t]:.3f} ({min(s):.3f}-{max(s):.3f}) | "
                      f"{med[t] / med['libdeflate-6 alone']:.2f} | {med[t] / med['cp']:.2f} |",
                      flush=True)
        remove(src, src + ".enc", src + ".copy")
    remove(d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
