#!/usr/bin/env python3
"""kasbo "write" and "read" without a name, with Pd's GUI (under Xvfb): each must ask the GUI for
Pd's save or open panel, aimed at the library's panel receiver and opening in the patch's folder;
the panel's answer ("<receiver> callback FILE", which the patch sends as the GUI would after a
choice, so that nothing depends on clicking) must then write or read that file. Pd runs with
"-d 1", which copies every command Pd sends its GUI to stderr, so the panel requests are seen as
the GUI receives them. Also: the recorder's console lines (a warning, the report of a read) reach
Pd's window with the object attached, so that Pd can find the box from the line. Xvfb and Pd are
started here and always stopped, with time-outs.

  pd_panels.py --pd PD --lib-dir build/pd
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pd_gui

PANEL = "__patchhost_panel"

# (ms, inlet of kasbo or None for a message to a receiver, message): a track of two events
# recorded, written through the save panel, cleared, read back through the open panel, and
# written again under a plain name.
def steps(folder):
    take = os.path.join(folder, "take.txt")
    return [
        (1000, 0, "record 1"),
        (1010, 1, "60"),
        (1250, 1, "67.5"),
        (1500, 0, "definelengthandstop"),
        (1600, 0, "write"),
        (1800, None, f"\\; {PANEL} callback {take}"),
        (2000, 0, "clear"),
        (2100, 0, "read"),
        (2300, None, f"\\; {PANEL} callback {take}"),
        (2500, 0, "write copy.txt"),
        (2600, 0, "bogus"),
        (2800, None, "\\; pd quit"),
    ]


def write_patch(path, folder):
    lines = ["#N canvas 0 50 600 500 12;", "#X obj 20 20 loadbang;", "#X obj 300 20 kasbo 1;"]
    connects = []
    for n, (ms, inlet, message) in enumerate(steps(folder)):
        delay, box = 2 + 2 * n, 3 + 2 * n
        lines.append(f"#X obj 20 {60 + 30 * n} delay {ms};")
        lines.append(f"#X msg 120 {60 + 30 * n} {message};")
        connects.append(f"#X connect 0 0 {delay} 0;")
        connects.append(f"#X connect {delay} 0 {box} 0;")
        if inlet is not None:
            connects.append(f"#X connect {box} 0 1 {inlet};")
    with open(path, "w") as f:
        f.write("\n".join(lines + connects) + "\n")


# The recorder's track file for the take above, as its file format has it: one track, each event
# led by the time since the one before (the first since "record"); 60 is an int, 67.5 a float.
def expected_take():
    return "track 1;\n10 60;\n240 67.5;\nend;\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pd", required=True)
    ap.add_argument("--lib-dir", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="pdpanels-")
    failures = []
    out = ""
    xvfb, display = pd_gui.start_xvfb()
    try:
        patch = os.path.join(work, "panels.pd")
        write_patch(patch, work)
        env = dict(os.environ, DISPLAY=display, HOME=work)
        env.pop("LD_PRELOAD", None)
        if env.get("PATCHHOST_PD_PRELOAD"):
            env["LD_PRELOAD"] = env["PATCHHOST_PD_PRELOAD"]
        # Not -stderr: Pd's console lines go to its window then, so they are seen as commands too.
        cmd = [args.pd, "-noprefs", "-noaudio", "-nomidi", "-d", "1", "-path", os.path.abspath(args.lib_dir),
               "-lib", "patchhost", "-open", patch]
        try:
            run = subprocess.run(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=args.timeout)
            out = run.stdout
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            failures.append(f"Pd did not quit within {args.timeout} s")
        gui = [line[3:] for line in out.splitlines() if line.startswith(">> ")]
        console = [line for line in out.splitlines() if not line.startswith(">> ")]
        for kind in ("pdtk_savepanel", "pdtk_openpanel"):
            asked = [c for c in gui if c.startswith(kind)]
            want = f"{kind} {{{PANEL}}} {{{work}}} ;"
            if asked != [want]:
                failures.append(f"the GUI was to receive exactly [{want}], it received {asked}")
        # Pd's window gets "::pdwindow::logpost <object> <level> {text" for a line with its object.
        ours = [c for c in gui if "{kasbo: " in c]
        if not any('{kasbo: warning: doesn\'t understand "bogus"' in c for c in ours):
            failures.append("the GUI did not receive the recorder's warning")
        for c in ours:
            if not re.match(r"::pdwindow::logpost 0x0*[1-9a-f][0-9a-f]* 2 \{kasbo: ", c):
                failures.append(f"a console line of the recorder without its object: {c}")
        for line in console:
            if re.search(r"error|fail|couldn't create", line, re.IGNORECASE):
                failures.append(f"Pd: {line}")
        for c in gui:  # errors in Pd's window: level 0 or 1 lines
            if re.match(r"::pdwindow::(logpost \S+ [01] |error|fatal)", c) or "couldn't create" in c:
                failures.append(f"Pd console: {c}")
        for name, what in (("take.txt", "the file chosen in the save panel"), ("copy.txt", "the take read back through the open panel")):
            try:
                with open(os.path.join(work, name)) as f:
                    text = f.read()
            except OSError as e:
                failures.append(f"{what}: {e}")
                continue
            if text != expected_take():
                failures.append(f"{what} ({name}) holds {text!r}, expected {expected_take()!r}")
    finally:
        pd_gui.stop_xvfb(xvfb)
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("FAILED")
        for f in failures:
            print("  " + f)
        print("Pd output:\n" + "\n".join(line for line in out.splitlines() if "panel" in line or not line.startswith(">> ")))
        return 1
    print("write and read without a name asked for Pd's save and open panels, and their answers wrote and read the file")
    return 0


if __name__ == "__main__":
    sys.exit(main())
