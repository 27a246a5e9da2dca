#!/usr/bin/env python3
"""Compares komalloc's malloc replacement with the allocators users would
pick instead: glibc's malloc and Debian's jemalloc, mimalloc and tcmalloc.

Every workload runs as a process of its own with the allocator preloaded
(glibc's runs without a preload). Rounds are interleaved: each round runs
every workload once under every allocator, the allocators' order rotating
from round to round, so that slow drifts of the machine fall on all alike.
For each workload and allocator the driver keeps the wall time, or the
workload's own throughput when it runs threads, and the peak resident
memory; it prints the medians with the ratios against ours, marks the goals
ours meets, and writes the same as CSV together with a bar chart.

  compare.py                       the short preset
  compare.py --full                every workload at full length, 5 rounds
  compare.py --workloads churn,server --allocators ours,glibc --rounds 3
  compare.py --allocators ours --lib off=PATH --env off:KOMALLOC_PURGE_DELAY=0
                                   the same library under two environments,
                                   interleaved in the same rounds
"""
import argparse
import csv
import glob
import hashlib
import math
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LIB_DIRS = ["/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"]

# Goals for ours, per row: single-threaded time no worse than glibc's and
# within FASTEST_SLACK of the fastest peer; threaded throughput at least
# glibc's; peak memory within MEMORY_SLACK of the lowest of all.
FASTEST_SLACK = 1.25
MEMORY_SLACK = 1.10


class Allocator:
    def __init__(self, name, package=None, patterns=(), peer=True):
        self.name = name
        self.package = package
        self.patterns = patterns
        self.peer = peer  # counts towards the goals' "fastest" and "lowest"
        self.library = None  # path preloaded; None for glibc
        self.env = {}  # set for its runs (--env), on top of the driver's own
        self.version = ""
        self.missing = ""  # why it cannot run, if it cannot


def known_allocators():
    return [
        Allocator("ours", peer=False),
        Allocator("glibc"),
        Allocator("jemalloc", "libjemalloc2", ("libjemalloc.so.2",)),
        Allocator("mimalloc", "libmimalloc2.0", ("libmimalloc.so.2", "libmimalloc.so.2.*")),
        Allocator("tcmalloc", "libtcmalloc-minimal4", ("libtcmalloc_minimal.so.4", "libtcmalloc_minimal.so.4.*")),
    ]


class Workload:
    """One workload; a row of the table per thread count.

    kind "synthetic" runs ko_compare_workload: a fixed number of operations
    at one thread (timed from outside), a fixed time at more threads (its
    own throughput). "python" and "cxx" are real programs, timed from outside.
    """

    def __init__(self, name, kind, threads, ops=0, about=""):
        self.name = name
        self.kind = kind
        self.threads = threads
        self.ops = ops
        self.about = about


# The threaded rows run at 16 threads only where the process may use 16 CPUs
# or more (or when --threads asks for 16): on fewer, the threads would share
# CPUs and the row would measure the scheduler.
THREADS = (1, 4, 8, 16)

WORKLOADS = [
    Workload("churn", "synthetic", THREADS, 10_000_000, "small objects (8-256 B), live set of 50000 per thread"),
    Workload("medium", "synthetic", THREADS, 6_000_000, "blocks of 2-64 KiB, live set of 500 per thread"),
    Workload("power-law", "synthetic", THREADS, 3_000_000, "power-law sizes 16 B-8 MiB, live set of 10000 per thread"),
    Workload("large", "synthetic", (1,), 1_500, "blocks of 256 KiB-32 MiB, every page touched, 4 live"),
    Workload("realloc", "synthetic", (1,), 600_000, "500 buffers grown by realloc, 8-512 B a step, up to 1 MiB"),
    Workload("server", "synthetic", THREADS, 10_000_000, "random sizes 16 B-64 KiB, half handed to other threads to free"),
    Workload("prodcons", "synthetic", THREADS, 20_000_000, "producer threads allocate messages, consumer threads free them"),
    # Every block crosses threads, so one thread has no row.
    Workload("remote", "synthetic", (2, 4, 8, 16), 10_000_000, "16 B-4 KiB, every block freed by the next thread"),
    Workload("python", "python", (1,), 10, "CPython running an allocation-heavy script (PYTHONMALLOC=malloc)"),
    Workload("cxx", "cxx", (1,), 0, "g++ -O2 compiling a template-heavy source file"),
]

# The short preset: 15 % of the work, still 5 rounds, the compiler left out
# (its one file cannot be made shorter).
PRESETS = {
    "short": {"rounds": 5, "scale": 0.15, "workloads": [w.name for w in WORKLOADS if w.kind != "cxx"]},
    "full": {"rounds": 5, "scale": 1.0, "workloads": [w.name for w in WORKLOADS]},
}
THREADED_SECONDS = 2.0
RUN_TIMEOUT = 300


class Row:
    def __init__(self, workload, threads):
        self.workload = workload
        self.threads = threads

    @property
    def label(self):
        return f"{self.workload.name} x{self.threads}"

    @property
    def timed_by_throughput(self):
        return self.threads > 1

    @property
    def unit(self):
        return "Mops/s" if self.timed_by_throughput else "s"


class Sample:
    def __init__(self):
        self.ok = False
        self.wall = 0.0
        self.ops = 0
        self.seconds = 0.0
        self.peak_kib = 0
        self.output = ""  # what must be the same under every allocator
        self.error = ""

    def speed(self, row):
        if row.timed_by_throughput:
            return self.ops / self.seconds / 1e6 if self.seconds > 0 else 0.0
        return self.wall


# ---------------------------------------------------------------- setup


def say(message):
    print(message, flush=True)


def package_installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", package], capture_output=True, text=True)
    if r.returncode != 0 or "install ok installed" not in r.stdout:
        return None
    return r.stdout.split()[-1]


def install_packages(packages, log_path):
    """Installs Debian packages with apt-get; refreshes the package lists and
    tries each package alone when installing all at once fails."""
    if os.geteuid() == 0:
        as_root = []
    elif shutil.which("sudo"):
        as_root = ["sudo", "-n"]
    else:
        say(f"  cannot install {' '.join(packages)}: not root and no sudo")
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = as_root + ["apt-get", "install", "-y", "-q", "--no-install-recommends"]
    with open(log_path, "a") as log:
        def run(cmd):
            return subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env).returncode == 0

        say(f"  installing {' '.join(packages)} with apt-get (log: {log_path})")
        if run(install + packages):
            return
        run(as_root + ["apt-get", "update", "-q"])
        if run(install + packages):
            return
        for p in packages:
            run(install + [p])


def find_library(patterns):
    for d in LIB_DIRS:
        for pattern in patterns:
            hits = sorted(glob.glob(os.path.join(d, pattern)))
            if hits:
                return hits[0]
    return None


def find_ours(build_dir):
    hits = sorted(glob.glob(os.path.join(build_dir, "**", "libkomalloc-malloc.so"), recursive=True))
    return hits[0] if hits else None


def prepare_allocators(args, out_dir):
    wanted = args.allocators
    allocators = [a for a in known_allocators() if a.name in wanted]
    for extra in args.lib:
        name, _, path = extra.partition("=")
        a = Allocator(name, peer=False)
        a.library = os.path.abspath(path)
        allocators.append(a)
    for a in allocators:
        a.env = args.env.get(a.name, {})

    needed = [a.package for a in allocators if a.package and not package_installed(a.package)]
    if args.chart and not shutil.which("gnuplot"):
        needed.append("gnuplot-nox")
    if needed and not args.no_install:
        install_packages(needed, os.path.join(out_dir, "apt.log"))

    for a in allocators:
        if a.name == "ours":
            a.library = os.path.abspath(args.ours) if args.ours else find_ours(args.build_dir)
            a.version = git_describe()
            if not a.library or not os.path.exists(a.library):
                a.missing = "libkomalloc-malloc.so is not built (is the replacement library on this branch?)"
        elif a.name == "glibc":
            a.version = os.confstr("CS_GNU_LIBC_VERSION") or platform.libc_ver()[1]
        elif a.package:
            a.version = package_installed(a.package) or ""
            a.library = find_library(a.patterns) if a.version else None
            if not a.library:
                a.missing = f"Debian package {a.package} is not installed and could not be"
        elif a.library and not os.path.exists(a.library):
            a.missing = f"{a.library} does not exist"
    return allocators


def git_describe():
    r = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True, text=True)
    return r.stdout.strip()


def build(build_dir):
    say(f"building in Release into {build_dir}")
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DKO_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(usable_cpus())], check=True, stdout=subprocess.DEVNULL)


def usable_cpus():
    """The CPUs this process may run on (its affinity), which is what the
    threaded rows can use: fewer than the machine's hardware threads in a
    container or under taskset."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def python_interpreter():
    # The system's interpreter, not a version manager's shim, which would
    # start a shell under the preloaded allocator first.
    for p in ("/usr/bin/python3",):
        if os.access(p, os.X_OK):
            return p
    return sys.executable


# ---------------------------------------------------------------- running


class Runner:
    def __init__(self, args, build_dir, tmp_dir):
        """Expects the workload program and the launcher built in build_dir."""
        self.scale = args.scale
        self.threaded_seconds = THREADED_SECONDS * args.scale
        self.workload_exe = os.path.join(build_dir, "bench", "compare", "ko_compare_workload")
        self.launcher = os.path.join(build_dir, "bench", "compare", "ko_compare_run")
        self.python = python_interpreter()
        self.cxx = shutil.which("g++") or "g++"
        self.tmp_dir = tmp_dir

    def command(self, row):
        w = row.workload
        if w.kind == "synthetic":
            if row.timed_by_throughput:
                limit = ["--seconds", f"{self.threaded_seconds:g}"]
            else:
                limit = ["--ops", str(max(1, int(w.ops * self.scale)))]
            return [self.workload_exe, w.name, str(row.threads)] + limit, None
        if w.kind == "python":
            rounds = max(1, round(w.ops * self.scale))
            return [self.python, "-I", "-S", os.path.join(HERE, "programs", "alloc_heavy.py"), str(rounds)], None
        obj = os.path.join(self.tmp_dir, "template_heavy.o")
        return [self.cxx, "-std=c++20", "-O2", "-c", os.path.join(HERE, "programs", "template_heavy.cpp"), "-o", obj], obj

    def run(self, row, allocator):
        cmd, product = self.command(row)
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
        env.update(allocator.env)
        if row.workload.kind == "python":
            # Every object from the allocator under test, not from the
            # interpreter's own small-object pools.
            env["PYTHONMALLOC"] = "malloc"
        if product and os.path.exists(product):
            os.unlink(product)
        s = Sample()
        result = os.path.join(self.tmp_dir, "result")
        if os.path.exists(result):
            os.unlink(result)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen([self.launcher, result, allocator.library or "-"] + cmd, env=env, stdout=out,
                                    stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                proc.wait(RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            out.seek(0)
            err.seek(0)
            stdout = out.read().decode(errors="replace")
            stderr = err.read().decode(errors="replace")
        try:
            with open(result) as f:
                code, wall_ns, peak_kib = (int(x) for x in f.read().split())
        except (OSError, ValueError):
            s.error = f"timed out after {RUN_TIMEOUT} s" if proc.returncode == -signal.SIGKILL else "not measured"
            return s
        s.wall = wall_ns / 1e9
        # For a process tree (the compiler driver and its cc1plus) this is the
        # largest of its processes.
        s.peak_kib = peak_kib
        if code != 0:
            what = f"killed by signal {-code}" if code < 0 else f"exit code {code}"
            s.error = what + (": " + stderr.strip().splitlines()[-1] if stderr.strip() else "")
            return s
        if "cannot be preloaded" in stderr:
            s.error = "the loader did not preload " + allocator.library
            return s
        if row.workload.kind == "synthetic":
            fields = stdout.split()
            try:
                s.ops = int(fields[fields.index("ops") + 1])
                s.seconds = float(fields[fields.index("seconds") + 1])
                checksum = fields[fields.index("checksum") + 1]
            except (ValueError, IndexError):
                s.error = "unreadable output: " + stdout.strip()[:200]
                return s
            s.output = "" if row.timed_by_throughput else checksum
        elif product:
            with open(product, "rb") as f:
                s.output = hashlib.sha256(f.read()).hexdigest()[:16]
        else:
            s.output = stdout.strip()
        s.ok = True
        return s


def short_number(x):
    return f"{x:.3g}" if x < 1000 else f"{x:.0f}"


class Progress:
    """One line per finished row and round; on a terminal also the run in flight."""

    def __init__(self, total):
        self.total = total
        self.done = 0
        self.start = time.perf_counter()
        self.tty = sys.stderr.isatty()

    def eta(self):
        if not self.done:
            return "?"
        left = (time.perf_counter() - self.start) / self.done * (self.total - self.done)
        return f"{int(left // 60)}m{int(left % 60):02d}s"

    def running(self, round_no, rounds, row, allocator):
        if self.tty:
            sys.stderr.write(f"\r\033[K[{self.done + 1}/{self.total}] round {round_no}/{rounds} {row.label} "
                             f"{allocator.name}  (left {self.eta()})")
            sys.stderr.flush()

    def finished(self, round_no, rounds, row, results):
        if self.tty:
            sys.stderr.write("\r\033[K")
        parts = []
        for name, s in results:
            parts.append(f"{name} {short_number(s.speed(row))}" if s.ok else f"{name} FAILED")
        sys.stderr.write(f"round {round_no}/{rounds} {row.label:<13} {row.unit:<6} " + ", ".join(parts) +
                         f"  (left {self.eta()})\n")
        sys.stderr.flush()

    def step(self):
        self.done += 1


# ---------------------------------------------------------------- results


class Cell:
    """The medians of one row under one allocator."""

    def __init__(self, samples, row):
        good = [s for s in samples if s.ok]
        self.failed = len(samples) - len(good)
        self.errors = sorted({s.error for s in samples if not s.ok})
        self.speed = statistics.median(s.speed(row) for s in good) if good else None
        self.peak_mib = statistics.median(s.peak_kib / 1024 for s in good) if good else None
        self.outputs = {s.output for s in good}


def cost(row, speed):
    """Time or time-equivalent: lower is better whatever the row measures."""
    if speed is None or speed <= 0:
        return None
    return 1.0 / speed if row.timed_by_throughput else speed


def ratio(a, b):
    return a / b if a is not None and b else None


def times(x):
    return f"{x:.3f}x" if x < 10 else f"{x:.1f}x"


def goals(row, cells, allocators, misses=None):
    """Whether ours meets each goal on this row: True, False or None (no
    data). Appends a line per missed goal to misses, if given."""
    ours = cells.get("ours")
    if ours is None or ours.speed is None:
        return {"glibc": None, "fastest": None, "memory": None}
    peers = [a.name for a in allocators if a.peer and cells.get(a.name) and cells[a.name].speed is not None]
    our_cost = cost(row, ours.speed)
    g = {}
    note = misses.append if misses is not None else (lambda _: None)
    glibc = cells.get("glibc")
    g["glibc"] = None
    if glibc and glibc.speed is not None:
        g["glibc"] = our_cost <= cost(row, glibc.speed)
        if not g["glibc"]:
            if row.timed_by_throughput:
                note(f"{row.label}: throughput {times(ours.speed / glibc.speed)} glibc's")
            else:
                note(f"{row.label}: time {times(ours.speed / glibc.speed)} glibc's")
    if row.timed_by_throughput:
        g["fastest"] = "n/a"
    else:
        best = min(peers, key=lambda p: cost(row, cells[p].speed), default=None)
        g["fastest"] = None
        if best:
            best_cost = cost(row, cells[best].speed)
            g["fastest"] = our_cost <= FASTEST_SLACK * best_cost
            if not g["fastest"]:
                note(f"{row.label}: time {times(our_cost / best_cost)} the fastest ({best})")
    lowest = min(peers, key=lambda p: cells[p].peak_mib, default=None)
    g["memory"] = None
    if lowest:
        g["memory"] = ours.peak_mib <= MEMORY_SLACK * min(ours.peak_mib, cells[lowest].peak_mib)
        if not g["memory"]:
            note(f"{row.label}: peak memory {times(ours.peak_mib / cells[lowest].peak_mib)} the lowest ({lowest})")
    return g


def mark(value):
    return {True: "yes", False: "NO", None: "?", "n/a": "-"}[value]


def fmt(value, digits=3):
    if value is None:
        return "-"
    return f"{value:.0f}" if value >= 100 else f"{value:.{digits}g}"


def fmt_fixed(value, decimals):
    return "-" if value is None else f"{value:.{decimals}f}"


def tables(rows, cells, allocators):
    names = [a.name for a in allocators]
    others = [n for n in names if n != "ours"]
    has_ours = "ours" in names
    lines = []
    head = ["workload", "threads", "unit"] + names + ([f"ours/{n}" for n in others] if has_ours else [])
    if has_ours:
        head += ["≤ glibc", f"≤ {FASTEST_SLACK}x fastest"]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
    for row in rows:
        c = cells[row.label]
        our_cost = cost(row, c["ours"].speed) if has_ours else None
        vals = [fmt(c[n].speed) + (f" ({c[n].failed} failed)" if c[n].failed else "") for n in names]
        line = [row.workload.name, str(row.threads), row.unit] + vals
        if has_ours:
            line += [fmt_fixed(ratio(our_cost, cost(row, c[n].speed)), 2) for n in others]
            g = goals(row, c, allocators)
            line += [mark(g["glibc"]), mark(g["fastest"])]
        lines.append("| " + " | ".join(line) + " |")
    lines.append("")
    head = ["workload", "threads"] + [f"{n} MiB" for n in names] + (["ours/lowest", "≤ 1.1x lowest"] if has_ours else [])
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
    for row in rows:
        c = cells[row.label]
        line = [row.workload.name, str(row.threads)] + [fmt_fixed(c[n].peak_mib, 1) for n in names]
        if has_ours:
            peers = [a.name for a in allocators if a.peer and c[a.name].peak_mib is not None]
            lowest = min((c[p].peak_mib for p in peers), default=None)
            line += [fmt_fixed(ratio(c["ours"].peak_mib, lowest), 2), mark(goals(row, c, allocators)["memory"])]
        lines.append("| " + " | ".join(line) + " |")
    return "\n".join(lines)


def write_csv(path, rows, cells, allocators):
    """One line per row and allocator, in a fixed order and with fixed
    precision, so two runs diff line by line. Ratios are ours over the
    allocator, as costs (above 1: ours is slower or bigger); the goal
    columns are filled on ours's lines."""
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["workload", "threads", "allocator", "unit", "median", "ours_ratio", "peak_mib", "ours_peak_ratio",
                    "failed", "goal_glibc", "goal_fastest", "goal_memory"])
        for row in rows:
            c = cells[row.label]
            ours = c.get("ours")
            g = goals(row, c, allocators) if ours else {}
            for a in allocators:
                x = c[a.name]
                speed_ratio = ratio(cost(row, ours.speed), cost(row, x.speed)) if ours else None
                peak_ratio = ratio(ours.peak_mib, x.peak_mib) if ours else None
                gl = [mark(g[k]) for k in ("glibc", "fastest", "memory")] if a.name == "ours" and ours else ["", "", ""]
                w.writerow([row.workload.name, row.threads, a.name, row.unit,
                            "" if x.speed is None else f"{x.speed:.4g}",
                            fmt_fixed(speed_ratio, 3) if speed_ratio is not None else "",
                            fmt_fixed(x.peak_mib, 1) if x.peak_mib is not None else "",
                            fmt_fixed(peak_ratio, 3) if peak_ratio is not None else "",
                            x.failed] + gl)


def write_chart(out_dir, rows, cells, allocators):
    """A bar chart of each allocator's cost relative to ours (ours = 1, lower
    is better): time or time per operation above, peak memory below."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot or not any(a.name == "ours" for a in allocators):
        return None
    data = os.path.join(out_dir, "chart.dat")
    names = [a.name for a in allocators]
    ranges = {"speed": [], "mem": []}
    with open(data, "w") as f:
        f.write("# row " + " ".join(f"{n}_speed" for n in names) + " " + " ".join(f"{n}_mem" for n in names) + "\n")
        for row in rows:
            c = cells[row.label]
            our_cost, our_peak = cost(row, c["ours"].speed), c["ours"].peak_mib
            speed = [ratio(cost(row, c[n].speed), our_cost) for n in names]
            mem = [ratio(c[n].peak_mib, our_peak) for n in names]
            ranges["speed"] += [v for v in speed if v]
            ranges["mem"] += [v for v in mem if v]
            f.write('"' + row.label + '" ' + " ".join("NaN" if v is None else f"{v:.4f}" for v in speed + mem) + "\n")
    png = os.path.join(out_dir, "chart.png")
    n = len(names)
    speed_plots = ", ".join(f"'{data}' using {i + 2}:xtic(1) title '{names[i]}'" for i in range(n))
    mem_plots = ", ".join(f"'{data}' using {n + i + 2}:xtic(1) notitle" for i in range(n))
    width = max(1200, 90 * len(rows) + 200)

    def yrange(values):
        # Whole powers of two around the data, so that no bar is cut off.
        lo = min(values, default=1.0)
        hi = max(values, default=1.0)
        return f"[{2 ** math.floor(math.log2(lo * 0.7)):g}:{2 ** math.ceil(math.log2(hi * 1.1)):g}]"

    script = f"""
set terminal pngcairo size {width},900 font 'sans,10'
set output '{png}'
set multiplot layout 2,1
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside right top vertical
set lmargin 10
set rmargin 16
set grid ytics
set format y '%.3g'
set logscale y 2
set xtics rotate by -30 nomirror
set xrange [-0.6:{len(rows) - 0.4}]
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 1.5 front
set title 'time (one thread) or time per operation (threads), relative to ours: lower is better'
set yrange {yrange(ranges["speed"])}
plot {speed_plots}
set title 'peak resident memory relative to ours: lower is better'
set yrange {yrange(ranges["mem"])}
plot {mem_plots}
unset multiplot
"""
    gp = os.path.join(out_dir, "chart.gp")
    with open(gp, "w") as f:
        f.write(script)
    r = subprocess.run([gnuplot, gp], capture_output=True, text=True)
    if r.returncode != 0:
        say("gnuplot failed: " + r.stderr.strip()[-300:])
        return None
    return png


# ---------------------------------------------------------------- main


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="workloads:\n" + "\n".join(f"  {w.name:<10} {w.about}" for w in WORKLOADS))
    p.add_argument("--full", action="store_true", help="every workload at full length, 5 rounds (default: the short preset)")
    p.add_argument("--workloads", help="comma-separated workloads (default: the preset's)")
    p.add_argument("--threads", help="comma-separated thread counts: only the rows at these, 16 included on any machine "
                   "(default: all, 16 only where the process may use 16 CPUs)")
    p.add_argument("--allocators", default="ours,glibc,jemalloc,mimalloc,tcmalloc", help="comma-separated, from the default")
    p.add_argument("--lib", action="append", default=[], metavar="NAME=PATH",
                   help="also run with this library preloaded (not a peer in the goals); repeatable")
    p.add_argument("--env", action="append", default=[], metavar="NAME:VAR=VALUE",
                   help="set VAR in the environment of allocator NAME's runs only (a name of --allocators or "
                   "--lib); repeatable")
    p.add_argument("--ours", help="the replacement library to preload as ours (default: found in the build directory)")
    p.add_argument("--rounds", type=int, help="rounds (default: 5)")
    p.add_argument("--scale", type=float, help="work per run relative to the full length (default: 0.15 short, 1 full)")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"))
    p.add_argument("--out", help="directory for results.csv, samples.csv, table.md, chart.png (default: BUILD_DIR/compare)")
    p.add_argument("--no-build", action="store_true", help="use what the build directory holds")
    p.add_argument("--no-install", action="store_true", help="never call apt-get")
    p.add_argument("--no-chart", dest="chart", action="store_false")
    p.add_argument("--from", dest="source", metavar="DIR",
                   help="run nothing: report again the samples.csv of an earlier run in DIR (into DIR, or --out)")
    args = p.parse_args(argv)
    preset = PRESETS["full" if args.full else "short"]
    args.rounds = args.rounds or preset["rounds"]
    args.scale = args.scale or preset["scale"]
    args.workloads = args.workloads.split(",") if args.workloads else preset["workloads"]
    args.allocators = args.allocators.split(",")
    args.threads = [int(t) for t in args.threads.split(",")] if args.threads else None
    names = {w.name for w in WORKLOADS}
    bad = [w for w in args.workloads if w not in names] + [a for a in args.allocators if a not in
                                                           {x.name for x in known_allocators()}]
    if bad:
        p.error("unknown: " + ", ".join(bad))
    lib_names = [extra.partition("=")[0] for extra in args.lib]
    if any(not n or "=" not in extra for n, extra in zip(lib_names, args.lib)):
        p.error("--lib takes NAME=PATH")
    clash = sorted({n for n in lib_names if lib_names.count(n) > 1 or n in {x.name for x in known_allocators()}})
    if clash:
        p.error("--lib names another allocator's name: " + ", ".join(clash))
    env = {}
    for item in args.env:
        name, _, setting = item.partition(":")
        var, eq, value = setting.partition("=")
        if not name or not var or not eq:
            p.error(f"--env takes NAME:VAR=VALUE, not {item}")
        if name not in args.allocators and name not in lib_names:
            p.error(f"--env names {name}, which is neither in --allocators nor a --lib")
        env.setdefault(name, {})[var] = value
    args.env = env
    if args.rounds < 1 or args.scale <= 0:
        p.error("--rounds and --scale must be positive")
    args.build_dir = os.path.abspath(args.build_dir)
    args.out = os.path.abspath(args.out or args.source or os.path.join(args.build_dir, "compare"))
    return args


# Thread counts up to this run on any machine; above it a row runs only where
# the process may use as many CPUs, unless --threads names the count.
ALWAYS_THREADS = 8


def make_rows(args, cpus):
    """The rows to run, and a note for each thread count left out for want
    of CPUs ("16 threads: skipped, 15 usable CPUs")."""
    rows, skipped = [], []
    for w in WORKLOADS:
        if w.name not in args.workloads:
            continue
        for t in w.threads:
            if args.threads is not None:
                if t in args.threads:
                    rows.append(Row(w, t))
            elif t <= ALWAYS_THREADS or t <= cpus:
                rows.append(Row(w, t))
            elif t not in skipped:
                skipped.append(t)
    return rows, [f"{t} threads: skipped, {cpus} usable CPUs" for t in sorted(skipped)]


def is_note(line):
    return bool(re.match(r"\d+ threads: skipped, ", line))


SAMPLE_COLUMNS = ["round", "workload", "threads", "allocator", "wall_s", "ops", "work_s", "peak_kib", "output", "error"]


def measure(args, argv):
    """Runs the rounds; returns the rows, the allocators that ran and every
    sample by (row label, allocator), or None when nothing can run."""
    os.makedirs(args.out, exist_ok=True)
    if not args.no_build:
        build(args.build_dir)
    allocators = prepare_allocators(args, args.out)
    for a in allocators:
        if a.missing:
            say(f"missing: {a.name}: {a.missing}")
    allocators = [a for a in allocators if not a.missing]
    if not allocators:
        say("no allocator to run")
        return None
    rows, notes = make_rows(args, usable_cpus())
    if not rows:
        say("no workload to run")
        return None
    for exe in ("ko_compare_workload", "ko_compare_run"):
        if not os.access(os.path.join(args.build_dir, "bench", "compare", exe), os.X_OK):
            say(f"{exe} is not built in {args.build_dir} (build without --no-build, or with KO_BUILD_BENCH=ON)")
            return None

    header = [f"comparing {', '.join(a.name for a in allocators)} on {len(rows)} rows, {args.rounds} rounds, "
              f"scale {args.scale:g}, {usable_cpus()} usable CPUs, {cpu_model()}"]
    header += [f"  {a.name:<9} {a.version:<22} {a.library or '(no preload)'}" +
               "".join(f" {k}={v}" for k, v in sorted(a.env.items())) for a in allocators]
    header += notes
    for line in header:
        say(line)
    with open(os.path.join(args.out, "run.txt"), "w") as f:
        f.write(time.strftime("%Y-%m-%d %H:%M:%S") + "  compare.py " + " ".join(argv) + "\n")
        f.write("\n".join(header) + "\n")

    samples = {(r.label, a.name): [] for r in rows for a in allocators}
    progress = Progress(len(rows) * len(allocators) * args.rounds)
    with tempfile.TemporaryDirectory() as tmp, open(os.path.join(args.out, "samples.csv"), "w", newline="") as raw:
        runner = Runner(args, args.build_dir, tmp)
        raw_csv = csv.writer(raw, lineterminator="\n")
        raw_csv.writerow(SAMPLE_COLUMNS)
        for rnd in range(args.rounds):
            for i, row in enumerate(rows):
                k = (rnd + i) % len(allocators)
                results = []
                for a in allocators[k:] + allocators[:k]:
                    progress.running(rnd + 1, args.rounds, row, a)
                    s = runner.run(row, a)
                    progress.step()
                    samples[(row.label, a.name)].append(s)
                    results.append((a.name, s))
                    raw_csv.writerow([rnd + 1, row.workload.name, row.threads, a.name, f"{s.wall:.6f}", s.ops,
                                      f"{s.seconds:.6f}", s.peak_kib, s.output, s.error])
                raw.flush()
                results.sort(key=lambda x: [b.name for b in allocators].index(x[0]))
                progress.finished(rnd + 1, args.rounds, row, results)
    return rows, allocators, samples, notes


def load(directory):
    """Reads back the samples of an earlier run, to report them again."""
    by_name = {w.name: w for w in WORKLOADS}
    known = [a.name for a in known_allocators()]
    rows, names, samples = {}, [], {}
    with open(os.path.join(directory, "samples.csv"), newline="") as f:
        for rec in csv.DictReader(f):
            row = Row(by_name[rec["workload"]], int(rec["threads"]))
            rows.setdefault(row.label, row)
            if rec["allocator"] not in names:
                names.append(rec["allocator"])
            s = Sample()
            s.wall, s.ops, s.seconds = float(rec["wall_s"]), int(rec["ops"]), float(rec["work_s"])
            s.peak_kib, s.output, s.error = int(rec["peak_kib"]), rec.get("output", ""), rec["error"]
            s.ok = not s.error
            samples.setdefault((row.label, rec["allocator"]), []).append(s)
    order = [w.name for w in WORKLOADS]
    ordered_rows = sorted(rows.values(), key=lambda r: (order.index(r.workload.name), r.threads))
    names.sort(key=lambda n: known.index(n) if n in known else len(known))
    allocators = [next((a for a in known_allocators() if a.name == n), None) or Allocator(n, peer=False) for n in names]
    notes = []
    try:
        with open(os.path.join(directory, "run.txt")) as f:
            notes = [line.strip() for line in f if is_note(line.strip())]
    except OSError:
        pass
    return ordered_rows, allocators, samples, notes


def main(argv):
    args = parse_args(argv)
    if args.source:
        rows, allocators, samples, notes = load(args.source)
        os.makedirs(args.out, exist_ok=True)
    else:
        measured = measure(args, argv)
        if measured is None:
            return 1
        rows, allocators, samples, notes = measured
    return report(args, rows, allocators, samples, notes)


def report(args, rows, allocators, samples, notes=()):
    """Prints the tables and the goals ours misses, writes the CSV, the
    table and the chart; returns 1 when a run failed or outputs differ."""
    cells = {r.label: {a.name: Cell(samples[(r.label, a.name)], r) for a in allocators} for r in rows}
    say("")
    problems = []
    for r in rows:
        outputs = {}
        for a in allocators:
            c = cells[r.label][a.name]
            for e in c.errors:
                problems.append(f"{r.label} under {a.name}: {e}")
            if c.outputs - {""}:
                outputs[a.name] = c.outputs
        distinct = set().union(*outputs.values()) if outputs else set()
        if len(distinct) > 1:
            problems.append(f"{r.label}: the output differs between runs: " +
                            "; ".join(f"{n} {sorted(o)}" for n, o in outputs.items()))
    table = tables(rows, cells, allocators)
    say(table)
    say("")
    say("Medians of the rounds. One thread: wall time in seconds; threads: million operations per second.")
    say("ours/X compares costs (time, or time per operation): above 1 ours is slower or bigger.")
    for n in notes:
        say(n)
    if any(a.name == "ours" for a in allocators):
        missed = []
        for r in rows:
            goals(r, cells[r.label], allocators, missed)
        say("")
        say("Goals ours misses:" if missed else "Ours meets every goal.")
        for m in missed:
            say("  " + m)
    if problems:
        say("")
        say("PROBLEMS:")
        for p in problems:
            say("  " + p)
    csv_path = os.path.join(args.out, "results.csv")
    write_csv(csv_path, rows, cells, allocators)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(table + "\n")
        if notes:
            f.write("\n" + "\n".join(notes) + "\n")
    png = write_chart(args.out, rows, cells, allocators) if args.chart else None
    say("")
    say(f"CSV:   {csv_path}")
    say(f"runs:  {os.path.join(args.source or args.out, 'samples.csv')} (every run; run.txt: versions and settings)")
    if png:
        say(f"chart: {png}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
