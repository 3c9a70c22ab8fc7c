"""Two or more Kelvaro binaries encrypting the same files, side by side in one run (or, with
--decrypt, restoring the same container of each file, made once by the first binary).

Each round runs every binary once in turn on each file (A B A B ...), driven through a
pseudo-terminal that types the password (compare.py's driver); GNU time gives the peak resident
memory and the minor page faults. Reports per binary, file and processor set: the median seconds
of the run with the range, the median processor time (user and system, less sensitive to a busy
machine), the largest peak RSS, the median page faults and the container's size.
  python3 bench/side_by_side.py --binary main=/path/kelvaro --binary new=build/app/kelvaro \
      --cpus all --cpus 0-1 --rounds 3 FILE...
Put the files on tmpfs to leave the disk out.
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (its pseudo-terminal driver of Kelvaro)

# GNU time as compare.py runs it, with the page faults and processor time before the peak RSS,
# which compare.py reads as the last field.
compare.timed = lambda argv: ["/usr/bin/time", "-o", compare.RSS_FILE, "-f", "%R %U %S %M"] + argv


def run(binary, path, cpus):
    # A container (name.enc) restores to name, anything else encrypts to name.enc.
    out = path[:-4] if path.endswith(".enc") else path + ".enc"
    if os.path.exists(out):
        os.unlink(out)
    prefix = [] if cpus == "all" else ["taskset", "-c", cpus]
    seconds, rss = compare.run_kelvaro(binary, os.path.basename(path),
                                       os.path.dirname(os.path.abspath(path)), prefix)
    faults, user, system, _ = open(compare.RSS_FILE).read().split()[-4:]
    size = os.path.getsize(out)
    os.unlink(out)
    return seconds, rss / (1 << 20), int(faults), size, float(user) + float(system)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", action="append", required=True, help="NAME=PATH")
    ap.add_argument("--cpus", action="append", default=[], help="all, or a taskset list")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--decrypt", action="store_true",
                    help="restore a container of each file (FILE.side.enc, removed after)")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    binaries = [b.split("=", 1) for b in args.binary]
    for path in args.files:
        if args.decrypt:
            # The container under a name of its own, so that restoring it leaves the file alone.
            compare.run_kelvaro(binaries[0][1], os.path.basename(path),
                                os.path.dirname(os.path.abspath(path)))
            os.replace(path + ".enc", path + ".side.enc")
            path = path + ".side.enc"
        for cpus in args.cpus or ["all"]:
            results = {name: [] for name, _ in binaries}
            for _ in range(args.rounds):
                for name, binary in binaries:
                    results[name].append(run(binary, path, cpus))
            for name, _ in binaries:
                r = results[name]
                times = [x[0] for x in r]
                print(f"{os.path.basename(path):14} cpus={cpus:4} {name:6} "
                      f"{statistics.median(times):7.3f} s [{min(times):.3f}-{max(times):.3f}]  "
                      f"cpu {statistics.median(x[4] for x in r):6.2f} s  "
                      f"peak {max(x[1] for x in r):5.1f} MiB  "
                      f"faults {statistics.median(x[2] for x in r):7.0f}  out {r[0][3]}",
                      flush=True)
        if args.decrypt:
            os.unlink(path)


if __name__ == "__main__":
    main()
