#!/usr/bin/env python3
"""Opens and closes two Pd patches in different orders (the driver patches order*.pd) under
`pd -nogui -batch` and checks that each renders the same in every order, and the same as our
runner renders its .patch twin: one runtime serves both patches, closing one frees its objects,
and a buffer name the closed patch declared binds afresh in the patch opened later.

  pd_orders.py --pd PD --lib-dir build/pd --runner patchrun --case DIR
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import pd_compare


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pd", required=True)
    ap.add_argument("--lib-dir", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    args.lib_dir = os.path.abspath(args.lib_dir)
    args.runner = os.path.abspath(args.runner)
    failures, renders = [], {}
    drivers = sorted(os.path.basename(p) for p in glob.glob(os.path.join(args.case, "order*.pd")))
    patches = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(args.case, "*.patch")))
    for driver in drivers + ["runner"]:
        work = tempfile.mkdtemp(prefix="pdorders-")
        try:
            shutil.copytree(args.case, work, dirs_exist_ok=True)
            pd_compare.make_input(os.path.join(work, "in.wav"))
            if driver == "runner":
                for p in patches:
                    r = subprocess.run([args.runner, "-d", "300", "-i", "in.wav", "-o", f"{p.lower()}.wav", f"{p}.patch"],
                                       cwd=work, capture_output=True, text=True, timeout=args.timeout)
                    if r.returncode != 0:
                        failures.append(f"runner on {p}.patch: {r.stderr.strip()}")
            else:
                rc, out = pd_compare.run_pd(args, work, driver)
                pd_compare.check_console(pd_compare.parse_pd(out)[1], [], failures)
                if rc != 0:
                    failures.append(f"{driver}: pd exited with status {rc}\n{out}")
            for p in patches:
                f = os.path.join(work, f"{p.lower()}.wav")
                if os.path.exists(f):
                    shutil.copy(f, os.path.join(os.path.dirname(work), os.path.basename(work) + f"-{p}.wav"))
                    renders[(driver, p)] = os.path.join(os.path.dirname(work), os.path.basename(work) + f"-{p}.wav")
                else:
                    failures.append(f"{driver}: {p} wrote no {p.lower()}.wav")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for p in patches:
        ref = renders.get(("runner", p))
        for d in drivers:
            got = renders.get((d, p))
            if ref and got:
                before = len(failures)
                pd_compare.compare_signals(got, ref, failures)
                for k in range(before, len(failures)):
                    failures[k] = f"{p} opened by {d}: {failures[k]}"
    for f in renders.values():
        if os.path.exists(f):
            os.remove(f)
    if failures:
        print("orders: FAILED")
        for f in failures:
            print("  " + f)
        return 1
    print(f"orders: {', '.join(patches)} render the same in {', '.join(drivers)} and in the runner")
    return 0


if __name__ == "__main__":
    sys.exit(main())
