"""Kelvaro against gpg, zip, ccrypt and openssl, and against the floor, in one interleaved run.

Every tool runs once per round in turn (A B C ... A B C ...), and the medians of the rounds are
reported: seconds, MB/s, output size, peak resident memory and the ratio to Kelvaro. Kelvaro is
driven through a pseudo-terminal that types the password, as a user would. Kelvaro fsyncs its
output and the peers do not; the floor counts the fsync so the comparison stays honest.
"""

import argparse
import glob
import json
import os
import platform
import pty
import random
import select
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time

PASSWORD = "bench-password-1"


def make_corpus(work, size):
    """Three files of about `size` bytes, the same for the same seed and machine."""
    files = {}
    text = os.path.join(work, "text.txt")
    if not os.path.exists(text) or os.path.getsize(text) != size:
        rng = random.Random(20261222)
        vocabulary = [
            "".join(rng.choice("etaoinshrdlucmfwypvbgkjqxz") for _ in range(rng.randint(2, 9)))
            for _ in range(5000)
        ]
        weights = [1.0 / (k + 1) for k in range(len(vocabulary))]  # Zipf-like, as in prose
        with open(text, "w") as f:
            written = 0
            while written < size:
                words = rng.choices(vocabulary, weights, k=20000)
                lines = []
                for k in range(0, len(words), 12):
                    lines.append(" ".join(words[k:k + 12]).capitalize() + ".\n")
                chunk = "".join(lines)
                f.write(chunk)
                written += len(chunk)
        os.truncate(text, size)
    files["text"] = text

    binary = os.path.join(work, "binary.bin")
    if not os.path.exists(binary) or os.path.getsize(binary) != size:
        # The machine's own libraries, in its multiarch directory (x86_64-linux-gnu, ...).
        multiarch = sysconfig.get_config_var("MULTIARCH")
        libs = sorted(p for p in glob.glob(f"/usr/lib/{multiarch}/*.so*")
                      if os.path.isfile(p) and not os.path.islink(p))
        with open(binary, "wb") as out:
            written = 0
            for lib in libs * 10:
                with open(lib, "rb") as f:
                    data = f.read()
                out.write(data[:size - written])
                written += min(len(data), size - written)
                if written >= size:
                    break
    files["binary"] = binary

    noise = os.path.join(work, "random.bin")
    if not os.path.exists(noise) or os.path.getsize(noise) != size:
        with open(noise, "wb") as f:
            f.write(random.Random(7).randbytes(size))
    files["random"] = noise
    return files


# Per process, so that two benchmarks run at once never read each other's figures.
RSS_FILE = "/tmp/kelvaro-bench-rss-%d" % os.getpid()


def timed(argv):
    """argv under GNU time, which forks from a small process: the peak RSS it reports is the
    tool's own, not this script's (a child forked from here would inherit our pages' count)."""
    return ["/usr/bin/time", "-o", RSS_FILE, "-f", "%M"] + argv


def peak_rss():
    with open(RSS_FILE) as f:
        return int(f.read().split()[-1]) * 1024


def run_plain(argv, cwd):
    """Runs a command; returns (seconds, peak resident bytes)."""
    os.sync()  # no writeback of an earlier run may slow this one down
    start = time.monotonic()
    p = subprocess.run(timed(argv), cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
    return seconds, peak_rss()


def run_kelvaro(binary, name, cwd, prefix=()):
    """Runs kelvaro on a pseudo-terminal and types the password at the prompt."""
    return run_on_terminal(list(prefix) + [binary, name], cwd, PASSWORD)


def run_on_terminal(argv, cwd, password):
    """Runs a command on a pseudo-terminal, typing password at Kelvaro's prompt unless it is None;
    returns (seconds, peak resident bytes)."""
    os.sync()
    start = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        argv = timed(argv)
        os.execv(argv[0], argv)
    screen = b""
    typed = False
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            break
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        screen += data
        if password is not None and not typed and b"Enter password: " in screen:
            os.write(fd, (password + "\r").encode())
            typed = True
    _, status = os.waitpid(pid, 0)
    seconds = time.monotonic() - start
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} failed: " + screen.decode(errors="replace"))
    return seconds, peak_rss()


def remove(*paths):
    for p in paths:
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)


def tools(build, work, name, size):
    """(label, direction, prepare, run, output path) for every tool on one file."""
    kelvaro = os.path.join(build, "app", "kelvaro")
    floor = os.path.join(build, "bench", "kelvaro_floor")
    base = os.path.basename(name)
    d = os.path.join(work, "run")
    src = os.path.join(d, base)
    floor_info = {}

    def setup():
        os.makedirs(d, exist_ok=True)
        if not os.path.exists(src):
            os.link(name, src) if os.stat(name).st_dev == os.stat(d).st_dev else shutil.copy(name, src)

    def kelvaro_enc():
        remove(src + ".enc")
        return run_kelvaro(kelvaro, base, d)

    def kelvaro_dec():
        # Decrypt a copy named c.enc so the corpus file itself stays.
        remove(os.path.join(d, "c"))
        if not os.path.exists(os.path.join(d, "c.enc")):
            shutil.copy(src + ".enc", os.path.join(d, "c.enc"))
        return run_kelvaro(kelvaro, "c.enc", d)

    def floor_run(step, argv):
        os.sync()
        out = subprocess.run(timed(argv), capture_output=True, text=True, check=True)
        floor_info[step] = json.loads(out.stdout)
        return floor_info[step]["total"], peak_rss()

    def floor_pack():
        return floor_run("pack", [floor, "pack", src, src + ".floor"])

    def floor_unpack():
        return floor_run("unpack", [floor, "unpack", src + ".floor", src + ".floor.out", str(size)])

    gpg_home = os.path.join(work, "gnupg")
    os.makedirs(gpg_home, mode=0o700, exist_ok=True)
    gpg = ["gpg", "--homedir", gpg_home, "--batch", "--yes", "--pinentry-mode", "loopback",
           "--passphrase", PASSWORD]

    return setup, floor_info, [
        ("kelvaro", "encrypt", kelvaro_enc, src + ".enc"),
        ("gpg -c", "encrypt", lambda: run_plain(gpg + ["-o", src + ".gpg", "-c", src], d),
         src + ".gpg"),
        ("zip -e", "encrypt",
         lambda: (remove(src + ".zip"), run_plain(["zip", "-q", "-P", PASSWORD, src + ".zip", base], d))[1],
         src + ".zip"),
        ("ccrypt", "encrypt",
         lambda: run_plain(["sh", "-c", f'ccrypt -e -K "$0" < "$1" > "$1.cpt"', PASSWORD, src], d),
         src + ".cpt"),
        ("openssl enc", "encrypt",
         lambda: run_plain(["openssl", "enc", "-aes-256-ctr", "-pbkdf2", "-pass", "pass:" + PASSWORD,
                            "-in", src, "-out", src + ".ossl"], d), src + ".ossl"),
        ("floor", "encrypt", floor_pack, src + ".floor"),
        ("kelvaro", "decrypt", kelvaro_dec, os.path.join(d, "c")),
        ("gpg -c", "decrypt", lambda: run_plain(gpg + ["-o", src + ".gpg.out", "-d", src + ".gpg"], d),
         src + ".gpg.out"),
        ("zip -e", "decrypt",
         lambda: (remove(os.path.join(d, "unz")),
                  run_plain(["unzip", "-q", "-P", PASSWORD, "-d", "unz", src + ".zip"], d))[1],
         os.path.join(d, "unz", base)),
        ("ccrypt", "decrypt",
         lambda: run_plain(["sh", "-c", f'ccrypt -d -K "$0" < "$1.cpt" > "$1.cpt.out"', PASSWORD, src], d),
         src + ".cpt.out"),
        ("openssl enc", "decrypt",
         lambda: run_plain(["openssl", "enc", "-d", "-aes-256-ctr", "-pbkdf2", "-pass",
                            "pass:" + PASSWORD, "-in", src + ".ossl", "-out", src + ".ossl.out"], d),
         src + ".ossl.out"),
        ("floor", "decrypt", floor_unpack, src + ".floor.out"),
    ]


def machine():
    cpu = "unknown cpu"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{cpu}, {os.cpu_count()} cores, {mem:.0f} GiB, {platform.system()} {platform.release()}"


def chart(results, path, size_mb, machine_text):
    """Throughput per tool and file, as an SVG bar chart drawn by gnuplot."""
    data = path + ".dat"
    labels = ["kelvaro", "gpg -c", "zip -e", "ccrypt", "openssl enc", "floor"]
    with open(data, "w") as f:
        f.write("tool " + " ".join(f"{k}-{d}" for k in results for d in ("encrypt", "decrypt")) + "\n")
        for t in labels:
            row = [f'"{t}"']
            for k in results:
                for d in ("encrypt", "decrypt"):
                    row.append(f"{results[k][(t, d)]['mbps']:.1f}")
            f.write(" ".join(row) + "\n")
    columns = len(results) * 2
    terminal = ("pngcairo size 1000,520 font \"sans,10\"" if path.endswith(".png")
                else "svg size 1000,520 dynamic font \"sans,11\" background rgb \"white\"")
    script = f"""
set terminal {terminal}
set output "{path}"
set title "Throughput per tool and file ({size_mb} MB each, median of rounds; higher is better)\\n{machine_text}" noenhanced
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set ylabel "MB/s of the original file"
set key outside right top noenhanced
set grid ytics
set yrange [0:*]
set xtics noenhanced
plot for [c=2:{columns + 1}] "{data}" using c:xtic(1) title columnheader(c)
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def publish(report, markdown):
    """Prints the report, and writes it to the markdown file when one is named."""
    text = "\n".join(report)
    print(text)
    if markdown:
        with open(markdown, "w") as f:
            f.write(text + "\n")


def write_floor(src, out):
    """The durable-write floor of an output of src's size: dd with fsync, buffered and direct, the
    better of the two (seconds)."""
    best = None
    for flags in (["conv=fsync"], ["oflag=direct", "conv=fsync"]):
        remove(out)
        os.sync()
        start = time.monotonic()
        subprocess.run(["dd", f"if={src}", f"of={out}", "bs=4M"] + flags, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds = time.monotonic() - start
        best = seconds if best is None else min(best, seconds)
    remove(out)
    return best


def large(args):
    """Kelvaro and gpg on files of about 1 GB and 3.4 GB made of the 100 MB text and binary files,
    each direction beside the durable-write floor of its output, and encryption on 2 processors."""
    kelvaro = os.path.join(args.build, "app", "kelvaro")
    work = args.work
    base = make_corpus(work, 100 * 1000 * 1000)
    gpg_home = os.path.join(work, "gnupg")
    os.makedirs(gpg_home, mode=0o700, exist_ok=True)
    gpg = ["gpg", "--homedir", gpg_home, "--batch", "--yes", "--pinentry-mode", "loopback",
           "--passphrase", PASSWORD]
    two = ["taskset", "-c", "0,1"]
    report = [f"Machine: {machine()}", "One round per file; peak RSS from GNU time.", "",
              "| file | tool | direction | seconds | MB/s | peak RSS MiB | floor s | time / floor |",
              "|---|---|---|---:|---:|---:|---:|---:|"]
    d = os.path.join(work, "large")
    for label, copies in (("1 GB", 10), ("3.4 GB", 34)):
        remove(d)
        os.makedirs(d)
        src = os.path.join(d, "big")
        with open(src, "wb") as out:
            for k in range(copies):
                with open(base["text" if k % 2 == 0 else "binary"], "rb") as f:
                    shutil.copyfileobj(f, out, 16 << 20)
        size = os.path.getsize(src)
        rows = []
        t, rss = run_kelvaro(kelvaro, "big", d)
        rows.append(("kelvaro", "encrypt", t, rss, write_floor(src + ".enc", src + ".floor")))
        os.rename(src + ".enc", os.path.join(d, "c.enc"))
        t, rss = run_kelvaro(kelvaro, "c.enc", d)
        rows.append(("kelvaro", "decrypt", t, rss, write_floor(src, src + ".floor")))
        remove(os.path.join(d, "c"))
        t, rss = run_plain(gpg + ["-o", src + ".gpg", "-c", src], d)
        rows.append(("gpg -c", "encrypt", t, rss, write_floor(src + ".gpg", src + ".floor")))
        t, rss = run_plain(gpg + ["-o", src + ".out", "-d", src + ".gpg"], d)
        rows.append(("gpg -d", "decrypt", t, rss, None))
        remove(src + ".out")
        if copies == 10:
            t, rss = run_kelvaro(kelvaro, "big", d, prefix=two)
            rows.append(("kelvaro, 2 processors", "encrypt", t, rss, None))
            t, rss = run_plain(two + gpg + ["-o", src + ".gpg", "-c", src], d)
            rows.append(("gpg -c, 2 processors", "encrypt", t, rss, None))
        for tool, direction, t, rss, floor in rows:
            ratio = f"{t / floor:.2f}" if floor else ""
            floor_text = f"{floor:.2f}" if floor else ""
            report.append(f"| {label} | {tool} | {direction} | {t:.2f} | {size / t / 1e6:.0f} | "
                          f"{rss / 2**20:.0f} | {floor_text} | {ratio} |")
        print("\n".join(report[-len(rows):]), flush=True)
    remove(d)
    publish(report, args.markdown)
    return 0


def tmpfs(args):
    """The restore alone, on tmpfs where no disk is in the way: Kelvaro's own container of an
    800 MB file (text and binary, about 270 MB) against a one-stream container of the same data
    (zlib's compress, as another implementation writes it), on every processor, on 2 and on 1;
    --baseline adds another Kelvaro binary to the same rounds."""
    kelvaro = os.path.join(args.build, "app", "kelvaro")
    one_stream = os.path.join(args.build, "bench", "kelvaro_one_stream")
    base = make_corpus(args.work, 100 * 1000 * 1000)
    d = "/dev/shm/kelvaro-bench-restore-%d" % os.getpid()
    remove(d)
    os.makedirs(d)
    src = os.path.join(d, "data")
    with open(src, "wb") as out:
        for k in range(8):
            with open(base["text" if k % 2 == 0 else "binary"], "rb") as f:
                shutil.copyfileobj(f, out, 16 << 20)
    run_kelvaro(kelvaro, "data", d)
    os.rename(src + ".enc", os.path.join(d, "ours.enc"))
    subprocess.run([one_stream, src, os.path.join(d, "one.enc"), PASSWORD], check=True)
    remove(src)
    binaries = [("Kelvaro", kelvaro)] + ([("baseline", args.baseline)] if args.baseline else [])
    every = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    report = [f"Machine: {machine()}", "Restore on tmpfs, median of 3 interleaved runs; peak RSS from GNU time.", "",
              f"Containers: ours {os.path.getsize(os.path.join(d, 'ours.enc'))} bytes, one stream "
              f"{os.path.getsize(os.path.join(d, 'one.enc'))} bytes, both of the same 800 MB.", "",
              "| processors | binary | container | seconds | peak RSS MiB | one stream / ours |",
              "|---|---|---|---:|---:|---:|"]
    pair = args.cpus.split(",")
    for label, cpus in (("all", every), ("2", ",".join(pair[:2])), ("1", pair[0])):
        prefix = ("taskset", "-c", cpus)
        samples = {(b, name): [] for b, _ in binaries for name in ("ours", "one")}
        for _ in range(3):
            for b, binary in binaries:
                for name in ("ours", "one"):
                    remove(os.path.join(d, name))
                    samples[(b, name)].append(run_kelvaro(binary, name + ".enc", d, prefix=prefix))
        for b, _ in binaries:
            times = {name: (statistics.median(s[0] for s in samples[(b, name)]),
                            max(s[1] for s in samples[(b, name)])) for name in ("ours", "one")}
            for name in ("ours", "one"):
                ratio = f"{times['one'][0] / times['ours'][0]:.2f}" if name == "ours" else ""
                report.append(f"| {label} | {b} | {'Kelvaro' if name == 'ours' else 'one stream'} | "
                              f"{times[name][0]:.2f} | {times[name][1] / 2**20:.0f} | {ratio} |")
                print(report[-1], flush=True)
    remove(d)
    publish(report, args.markdown)
    return 0


SHAPES = ("sync-1k", "tiny-pieces", "empty-blocks", "failing-ends", "fixed-blocks", "start-up",
          "one-fixed", "one-huffman")
SHAPE_TEXT = {
    "sync-1k": "60 MB of text, Z_SYNC_FLUSH every 1 KiB",
    "tiny-pieces": "200,000 tiny pieces (a short block and an empty stored block each)",
    "empty-blocks": "1,000,000 empty stored blocks, UnpackedSize 0",
    "failing-ends": "16 pieces of 2 MB, each failing at its end",
    "fixed-blocks": "32 MB of tiny fixed blocks, no marks",
    "start-up": "1 KB of text: the fixed cost of a run",
    "one-fixed": "32 MB of text as one stream of fixed codes: no block start to find",
    "one-huffman": "32 MB of text as one stream of Huffman codes only (Z_HUFFMAN_ONLY)",
}


def shapes(args):
    """The restore's cost shapes (streams of other writers and hostile ones) on tmpfs, each
    against the serial restore of the same container (keystream and zlib inflate in one pass),
    interleaved round by round, on 1 and 2 processors and on all of them. --baseline adds another
    Kelvaro binary (today's main, say) to the same rounds. The serial restore is started on a
    pseudo-terminal as Kelvaro is: this script's fork and the terminal's set-up cost 4-5 ms that a
    spawned process does not pay, as much as the whole serial restore of a small container."""
    build = os.path.abspath(args.build)
    kelvaro = os.path.join(build, "app", "kelvaro")
    maker = os.path.join(build, "bench", "kelvaro_restore_shapes")
    serial = os.path.join(build, "bench", "kelvaro_serial_restore")
    d = "/dev/shm/kelvaro-bench-shapes-%d" % os.getpid()
    remove(d)
    os.makedirs(d)
    subprocess.run([maker, d, PASSWORD], check=True, stdout=subprocess.DEVNULL)
    binaries = [("Kelvaro", kelvaro)] + ([("baseline", args.baseline)] if args.baseline else [])
    every = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    report = [f"Machine: {machine()}", f"Restore on tmpfs, median of {args.rounds} interleaved rounds.", "",
              "| processors | stream | serial restore s | " +
              " | ".join(f"{label} s | {label} / serial" for label, _ in binaries) + " |",
              "|---|---|---:|" + "---:|---:|" * len(binaries)]
    pair = args.cpus.split(",")
    for label, cpus in (("1", pair[0]), ("2", ",".join(pair[:2])), ("all", every)):
        prefix = ("taskset", "-c", cpus)
        for shape in SHAPES:
            samples = {name: [] for name, _ in [("serial", None)] + binaries}
            for _ in range(args.rounds):
                remove(os.path.join(d, shape), os.path.join(d, shape + ".serial"))
                samples["serial"].append(run_on_terminal(list(prefix) + [serial, shape + ".enc", shape + ".serial",
                                                                         PASSWORD], d, None)[0])
                for name, binary in binaries:
                    remove(os.path.join(d, shape))
                    samples[name].append(run_kelvaro(binary, shape + ".enc", d, prefix=prefix)[0])
            base = statistics.median(samples["serial"])
            cells = [f"{base:.3f}"]
            for name, _ in binaries:
                t = statistics.median(samples[name])
                cells += [f"{t:.3f}", f"{t / base:.2f}"]
            report.append(f"| {label} | {SHAPE_TEXT[shape]} | " + " | ".join(cells) + " |")
            print(report[-1], flush=True)
    remove(d)
    publish(report, args.markdown)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--size-mb", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default="/var/tmp/kelvaro-bench")
    ap.add_argument("--chart", default="", help="chart files, .svg or .png, comma-separated")
    ap.add_argument("--markdown", default="")
    ap.add_argument("--large", action="store_true", help="the 1 GB and 3.4 GB runs instead")
    ap.add_argument("--tmpfs", action="store_true", help="the restore on tmpfs instead")
    ap.add_argument("--shapes", action="store_true", help="the restore's cost shapes on tmpfs instead")
    ap.add_argument("--cpus", default="0,1", help="with --shapes or --tmpfs: the processors of the 1 and 2 runs")
    ap.add_argument("--baseline", default="", help="with --shapes or --tmpfs: another kelvaro binary to time alongside")
    args = ap.parse_args()
    if args.shapes:
        return shapes(args)
    if args.tmpfs:
        os.makedirs(args.work, exist_ok=True)
        return tmpfs(args)
    if args.large:
        os.makedirs(args.work, exist_ok=True)
        return large(args)
    size = args.size_mb * 1000 * 1000
    os.makedirs(args.work, exist_ok=True)
    corpus = make_corpus(args.work, size)
    results = {}
    report = [f"Machine: {machine()}", f"Files: {args.size_mb} MB each; {args.rounds} rounds, medians.", ""]
    for kind, name in corpus.items():
        remove(os.path.join(args.work, "run"))
        setup, floor_info, runs = tools(args.build, args.work, name, size)
        setup()
        samples = {(t, d): [] for t, d, _, _ in runs}
        outputs = {}
        fsync_share = {"encrypt": [], "decrypt": []}
        for _ in range(args.rounds):
            for t, d, fn, out in runs:
                seconds, rss = fn()
                samples[(t, d)].append((seconds, rss))
                outputs[(t, d)] = os.path.getsize(out)
            fsync_share["encrypt"].append(floor_info["pack"]["fsync"] / floor_info["pack"]["total"])
            fsync_share["decrypt"].append(floor_info["unpack"]["fsync"] / floor_info["unpack"]["total"])
        res = {}
        for key, s in samples.items():
            sec = statistics.median(x[0] for x in s)
            rss = max(x[1] for x in s)
            res[key] = {"seconds": sec, "mbps": size / sec / 1e6, "size": outputs[key], "rss": rss}
        results[kind] = res
        report.append(f"### {kind} ({os.path.basename(name)})")
        report.append("")
        report.append("| tool | direction | seconds | MB/s | output bytes | peak RSS MiB | time / Kelvaro's |")
        report.append("|---|---|---:|---:|---:|---:|---:|")
        for d in ("encrypt", "decrypt"):
            k = res[("kelvaro", d)]["seconds"]
            for t, dd, _, _ in runs:
                if dd != d:
                    continue
                r = res[(t, d)]
                rss = f"{r['rss'] / 2**20:.0f}"
                report.append(f"| {t} | {d} | {r['seconds']:.3f} | {r['mbps']:.0f} | {r['size']} | {rss} | "
                              f"{r['seconds'] / k:.2f} |")
        report.append("")
        report.append(f"fsync share of the floor: encrypt {statistics.median(fsync_share['encrypt']):.0%}, "
                      f"decrypt {statistics.median(fsync_share['decrypt']):.0%}")
        report.append("")
        remove(os.path.join(args.work, "run"))
    publish(report, args.markdown)
    for path in filter(None, args.chart.split(",")):
        chart(results, path, args.size_mb, machine())


if __name__ == "__main__":
    sys.exit(main())
