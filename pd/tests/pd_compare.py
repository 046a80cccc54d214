#!/usr/bin/env python3
"""Runs a Pd test patch under `pd -nogui -batch` with the patchhost library and the same patch in our
runner, and compares what they print and render.

  pd_compare.py --pd PD --lib-dir build/pd --runner patchrun --case DIR [options]

The case folder holds <name>.pd and <name>.patch (and any files they read); both run in a fresh copy
of it. The Pd patch prints through tprint.pd ("NAME: <logical ms> <message>") and saves what it
rendered with `soundfiler write -wave -bytes 4 pd.wav <arrays>`; the runner renders out~ into
runner.wav. Printed messages must be identical (numbers within what Pd's 6-digit print keeps);
their times identical, except for the names given with --late (values from perform routines),
which may come up to one block later. Signals must agree within float32 rounding.

Every Pd run is bounded by a time-out; a Pd console line with "error" fails the case unless
--allow-error matches it.
"""
import argparse
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def read_wav(path):
    """Channels of a 32-bit float (or 16-bit PCM) WAV file, as lists of floats."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif tag == b"data":
            samples = body
        at += 8 + size + (size & 1)
    if not fmt or samples is None:
        raise SystemExit(f"{path}: no fmt or data chunk")
    code, channels, bits = fmt[0], fmt[1], fmt[5]
    if code == 3 and bits == 32:
        values = struct.unpack(f"<{len(samples) // 4}f", samples[:len(samples) // 4 * 4])
    elif code == 1 and bits == 16:
        values = [v / 32768.0 for v in struct.unpack(f"<{len(samples) // 2}h", samples[:len(samples) // 2 * 2])]
    else:
        raise SystemExit(f"{path}: format {code}/{bits} bits not read here")
    return [list(values[c::channels]) for c in range(channels)]


def write_wav(path, channels, rate=44100):
    frames = len(channels[0])
    inter = [channels[c][i] for i in range(frames) for c in range(len(channels))]
    payload = struct.pack(f"<{len(inter)}f", *inter)
    fmt = struct.pack("<HHIIHH", 3, len(channels), rate, rate * 4 * len(channels), 4 * len(channels), 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(payload)) + payload)


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def make_input(path, seconds=1.0, rate=44100):
    """Three channels the test patches play in both hosts: a decaying 441 Hz tone, a slower tone
    around 0.25, and a ramp from 0 to 900 (positions in ms for players), every sample a float32."""
    n = int(seconds * rate)
    a = [f32(0.8 * math.sin(2 * math.pi * 441 * i / rate) * (1 - i / n)) for i in range(n)]
    b = [f32(0.5 * math.sin(2 * math.pi * 110.25 * i / rate) + 0.25) for i in range(n)]
    c = [f32(900.0 * i / n) for i in range(n)]
    write_wav(path, [a, b, c], rate)
    write_wav(os.path.join(os.path.dirname(path), "mono.wav"), [a], rate)


PD_PRINT = re.compile(r"^([^:\s]+): (.*)$")
RUNNER_PRINT = re.compile(r"^\s*(-?[0-9.]+) ms  ([^:]+): (.*)$")


def normalize(tokens):
    # Pd's print and ours spell a few things differently: selectors "list"/"symbol"/"float" and
    # an empty list for bang.
    while tokens and tokens[0] in ("list", "symbol", "float", "int"):
        tokens = tokens[1:]
    return tokens or ["bang"]


def parse_pd(text):
    prints, console = [], []
    for line in text.splitlines():
        m = PD_PRINT.match(line)
        if m and m.group(2).split() and re.match(r"^-?[0-9]+(\.[0-9]*)?(e[+-]?[0-9]+)?$", m.group(2).split()[0]) and not m.group(1).startswith("patchhost"):
            parts = m.group(2).split()
            prints.append((m.group(1), float(parts[0]), normalize(parts[1:])))
        else:
            console.append(line)
    return prints, console


def parse_runner(text):
    prints = []
    for line in text.splitlines():
        m = RUNNER_PRINT.match(line)
        if m:
            prints.append((m.group(2), float(m.group(1)), normalize(m.group(3).split())))
    return prints


def same_token(a, b):
    try:
        x, y = float(a), float(b)
    except ValueError:
        return a == b
    return abs(x - y) <= 1e-5 * max(1.0, abs(x), abs(y))


def compare_prints(pd_prints, runner_prints, late, block_ms, failures):
    names = sorted({p[0] for p in pd_prints} | {p[0] for p in runner_prints})
    for name in names:
        a = [p for p in pd_prints if p[0] == name]
        b = [p for p in runner_prints if p[0] == name]
        if len(a) != len(b):
            failures.append(f"print {name}: Pd printed {len(a)} lines, the runner {len(b)}")
            for k in range(min(6, max(len(a), len(b)))):
                failures.append(f"    Pd: {a[k] if k < len(a) else '-'}   runner: {b[k] if k < len(b) else '-'}")
            continue
        for (_, ta, va), (_, tb, vb) in zip(a, b):
            if len(va) != len(vb) or not all(same_token(x, y) for x, y in zip(va, vb)):
                failures.append(f"print {name}: Pd {' '.join(va)} at {ta}, runner {' '.join(vb)} at {tb}")
                continue
            tol = 1e-5 * max(1.0, abs(tb)) + 1e-3
            if name in late:
                if not (tb - tol <= ta <= tb + block_ms + tol):
                    failures.append(f"print {name}: {' '.join(va)} at {ta} ms in Pd, {tb} ms in the runner (more than a block apart)")
            elif abs(ta - tb) > tol:
                failures.append(f"print {name}: {' '.join(va)} at {ta} ms in Pd, {tb} ms in the runner")


def compare_signals(pd_wav, runner_wav, failures, frames=None):
    a, b = read_wav(pd_wav), read_wav(runner_wav)
    if frames:
        a, b = [x[:frames] for x in a], [y[:frames] for y in b]
    if len(a) != len(b):
        failures.append(f"signals: Pd wrote {len(a)} channels, the runner {len(b)}")
        return
    for c, (x, y) in enumerate(zip(a, b)):
        n = min(len(x), len(y))
        if n == 0 or len(x) > len(y):
            failures.append(f"signals: channel {c + 1} has {len(x)} frames in Pd, {len(y)} in the runner")
            continue
        worst, at = 0.0, 0
        for i in range(n):
            d = abs(x[i] - y[i]) / max(1.0, abs(y[i]))
            if d > worst:
                worst, at = d, i
        if worst > 2.5e-7:
            failures.append(f"signals: channel {c + 1} differs at frame {at}: Pd {x[at]!r}, runner {y[at]!r}")
        if max(abs(v) for v in y[:n]) == 0 and "silent" not in os.path.basename(runner_wav):
            failures.append(f"signals: channel {c + 1} is silent in the runner (a test that tests nothing)")


def run_pd(args, work, patch, extra=()):
    cmd = [args.pd, "-nogui", "-batch", "-noprefs", "-noaudio", "-nomidi", "-stderr", "-r", str(args.rate), "-path",
           args.lib_dir, "-lib", "patchhost", *extra, "-open", patch]
    env = dict(os.environ)
    if env.get("PATCHHOST_PD_PRELOAD"):  # the sanitizer build: their runtimes go into Pd first
        env["LD_PRELOAD"] = env["PATCHHOST_PD_PRELOAD"]
    try:
        r = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=args.timeout, env=env)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"pd did not quit within {args.timeout} s: {' '.join(cmd)}")
    return r.returncode, r.stdout + r.stderr


def check_console(console, allowed, failures):
    for line in console:
        if "error" in line.lower() and not any(re.search(p, line) for p in allowed):
            failures.append(f"Pd console: {line}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pd", required=True)
    ap.add_argument("--lib-dir", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--duration", type=float, default=1100, help="of the runner's render (Pd quits at 1100 ms)")
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--vector", type=int, default=64)
    ap.add_argument("--late", action="append", default=[])
    ap.add_argument("--allow-error", action="append", default=[])
    ap.add_argument("--no-signals", action="store_true")
    ap.add_argument("--frames", type=int, help="compare the signals' first FRAMES frames only")
    ap.add_argument("--pd-silent-from", type=int, help="Pd's first channel must be silent from this frame on")
    ap.add_argument("--same-file", action="append", default=[], help="a file both must write alike")
    ap.add_argument("--pd-only", action="append", default=[], help="extra Pd patch that must only run cleanly")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    args.lib_dir = os.path.abspath(args.lib_dir)
    args.runner = os.path.abspath(args.runner) if os.sep in args.runner else args.runner
    name = os.path.basename(os.path.normpath(args.case))
    work = tempfile.mkdtemp(prefix=f"pdtest-{name}-")
    failures = []
    try:
        shutil.copytree(args.case, work, dirs_exist_ok=True)
        shutil.copy(os.path.join(HERE, "tprint.pd"), work)
        make_input(os.path.join(work, "in.wav"))
        rc, out = run_pd(args, work, f"{name}.pd")
        for f in args.same_file:  # kept aside: the runner writes the same name
            if os.path.exists(os.path.join(work, f)):
                os.rename(os.path.join(work, f), os.path.join(work, f + ".pd"))
            else:
                failures.append(f"Pd wrote no {f}")
        pd_prints, console = parse_pd(out)
        check_console(console, args.allow_error, failures)
        if rc != 0:
            failures.append(f"pd exited with status {rc}")
        cmd = [args.runner, "-d", str(args.duration), "-r", str(args.rate), "-v", str(args.vector)]
        if not args.no_signals:
            cmd += ["-i", "in.wav", "-o", "runner.wav"]
        r = subprocess.run(cmd + [f"{name}.patch"], cwd=work, capture_output=True, text=True, timeout=args.timeout)
        if r.returncode != 0:
            failures.append(f"runner exited with status {r.returncode}: {r.stderr.strip()}")
        # Late values come at most one Pd DSP tick (64 samples) after their time.
        compare_prints(pd_prints, parse_runner(r.stdout), set(args.late), 64 * 1000.0 / args.rate, failures)
        if not args.no_signals and r.returncode == 0:
            if not os.path.exists(os.path.join(work, "pd.wav")):
                failures.append("Pd wrote no pd.wav")
            else:
                compare_signals(os.path.join(work, "pd.wav"), os.path.join(work, "runner.wav"), failures, args.frames)
                if args.pd_silent_from is not None:
                    tail = read_wav(os.path.join(work, "pd.wav"))[0][args.pd_silent_from:]
                    if not tail or any(v != 0 for v in tail):
                        failures.append(f"Pd's output is not silent from frame {args.pd_silent_from} on")
        for f in args.same_file:
            a, b = os.path.join(work, f + ".pd"), os.path.join(work, f)
            if os.path.exists(a) and os.path.exists(b) and open(a, "rb").read() != open(b, "rb").read():
                failures.append(f"{f} differs: Pd wrote {open(a).read()!r}, the runner {open(b).read()!r}")
        if not pd_prints and not failures and args.no_signals:
            failures.append("Pd printed nothing")
        for extra in args.pd_only:
            rc, out = run_pd(args, work, extra)
            check_console(parse_pd(out)[1], args.allow_error, failures)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{name}: FAILED (work folder {work if args.keep else 'removed'})")
        for f in failures:
            print("  " + f)
        print("Pd output:\n" + out)
        return 1
    print(f"{name}: Pd and the runner agree ({len(pd_prints)} printed lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
