#!/usr/bin/env python3
"""Runs Pd patches one after the other in one fresh copy of a case folder, each under
`pd -nogui -batch` with the library and a time-out, and checks that the last one prints (through
tprint.pd) exactly the lines of the folder's expected.txt: "NAME MS MESSAGE...". No Pd run may
print an error other than those expected (--expect-error: a line holding the text; --expect-line:
a line reading exactly so, Pd's "error: " included).

  pd_sequence.py --pd PD --lib-dir build/pd --case DIR FIRST.pd [MORE.pd ...]
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

import pd_compare


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pd", required=True)
    ap.add_argument("--lib-dir", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--expect-error", action="append", default=[], help="an error line the last patch must print")
    ap.add_argument("--expect-line", action="append", default=[], help="a console line the last patch must print, whole")
    ap.add_argument("patches", nargs="+")
    args = ap.parse_args()
    args.lib_dir = os.path.abspath(args.lib_dir)
    expected = []
    with open(os.path.join(args.case, "expected.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, ms, *rest = line.split()
                expected.append((name, float(ms), pd_compare.normalize(rest)))
    failures = []
    work = tempfile.mkdtemp(prefix="pdseq-")
    try:
        shutil.copytree(args.case, work, dirs_exist_ok=True)
        shutil.copy(os.path.join(pd_compare.HERE, "tprint.pd"), work)
        for patch in args.patches:  # from the case's folder, which need not be the patch's
            rc, out = pd_compare.run_pd(args, work, patch)
            prints, console = pd_compare.parse_pd(out)
            allowed = [re.escape(e) for e in args.expect_error] + ["^" + re.escape(e) + "$" for e in args.expect_line]
            pd_compare.check_console(console, allowed, failures)
            if rc != 0:
                failures.append(f"{patch}: pd exited with status {rc}")
        pd_compare.compare_prints(prints, expected, set(), 0, failures)
        for e in args.expect_error:
            if not any(e in line for line in console):
                failures.append(f"no console line: {e}")
        for e in args.expect_line:
            if e not in console:
                failures.append(f"no console line that reads, whole: {e}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("FAILED")
        for f in failures:
            print("  " + f)
        print("Pd output of the last patch:\n" + out)
        return 1
    print(f"{' then '.join(args.patches)}: {len(prints)} lines as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
