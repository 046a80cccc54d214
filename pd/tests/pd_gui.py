#!/usr/bin/env python3
"""Opens every help patch of the library in Pd with its GUI, under a virtual X server (Xvfb), and
checks that Pd's console shows no error. Xvfb and Pd are started here and always stopped, with
time-outs, so that nothing can hang.

  pd_gui.py --pd PD --lib-dir build/pd [--screenshot PNG --show HELP.pd]

With --screenshot, only the patch given with --show is opened, and the screen is saved as PNG
(xwd and ImageMagick's convert), cut to the patch's window.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

QUIT_AFTER_MS = 4000


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = b""
    deadline = time.time() + 30
    while time.time() < deadline and not display.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        display += chunk
    os.close(r)
    if not display.strip():
        xvfb.kill()
        raise SystemExit("Xvfb did not start")
    return xvfb, ":" + display.decode().strip()


def stop_xvfb(xvfb):
    """Stops the X server start_xvfb started, killing it if it does not end within 10 s."""
    xvfb.terminate()
    try:
        xvfb.wait(timeout=10)
    except subprocess.TimeoutExpired:
        xvfb.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pd", required=True)
    ap.add_argument("--lib-dir", required=True)
    ap.add_argument("--screenshot")
    ap.add_argument("--show", default="tundal~-help.pd")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    folder = os.path.join(os.path.abspath(args.lib_dir), "patchhost")
    helps = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*-help.pd")))
    if not helps:
        raise SystemExit(f"no help patches in {folder}")
    if args.screenshot:
        helps = [args.show]
    home = tempfile.mkdtemp(prefix="pdgui-")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, HOME=home)
    env.pop("LD_PRELOAD", None)
    if env.get("PATCHHOST_PD_PRELOAD"):
        env["LD_PRELOAD"] = env["PATCHHOST_PD_PRELOAD"]
    failures = []
    out = ""
    try:
        with open(os.path.join(home, "quit.pd"), "w") as f:
            f.write("#N canvas 1200 900 200 100 12;\n#X obj 10 10 loadbang;\n"
                    f"#X obj 10 40 delay {QUIT_AFTER_MS};\n#X msg 10 70 \\; pd quit;\n"
                    "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n")
        cmd = [args.pd, "-noprefs", "-noaudio", "-nomidi", "-stderr", "-path", os.path.abspath(args.lib_dir), "-lib", "patchhost"]
        for h in helps:
            cmd += ["-open", os.path.join(folder, h)]
        cmd += ["-open", os.path.join(home, "quit.pd")]
        pd = subprocess.Popen(cmd, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if args.screenshot:
            time.sleep(QUIT_AFTER_MS / 2000)
            shot = subprocess.run(f"xwd -root -display {display} | convert xwd:- -crop 770x640+0+0 +repage png:{args.screenshot}",
                                  shell=True, capture_output=True, text=True, timeout=args.timeout)
            if shot.returncode != 0:
                failures.append(f"screenshot failed: {shot.stderr.strip()}")
        try:
            out, _ = pd.communicate(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            pd.kill()
            out, _ = pd.communicate()
            failures.append(f"Pd did not quit within {args.timeout} s")
        for line in out.splitlines():
            if "error" in line.lower() or "couldn't create" in line or "fail" in line.lower():
                failures.append(f"Pd console: {line}")
        if not any("patchhost:" in line and "classes" in line for line in out.splitlines()):
            failures.append("the library did not load:\n" + out)
    finally:
        stop_xvfb(xvfb)
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        print("FAILED")
        for f in failures:
            print("  " + f)
        print("Pd output:\n" + out)
        return 1
    print(f"{len(helps)} help patches opened with Pd's GUI, no error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
