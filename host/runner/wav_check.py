#!/usr/bin/env python3
"""Renders examples/tone.patch and checks the WAV file's header form: a 32-bit float file with the
18-byte fmt chunk (cbSize 0), a fact chunk with the frame count and sizes that add up; sox (when
installed) reads it without a warning. usage: wav_check.py RUNNER PATCH OUT.wav"""
import shutil
import struct
import subprocess
import sys

runner, patch, out = sys.argv[1:4]
subprocess.run([runner, patch, "-o", out], check=True, capture_output=True)
data = open(out, "rb").read()
assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not RIFF WAVE"
assert struct.unpack("<I", data[4:8])[0] == len(data) - 8, "RIFF size"
chunks, at = {}, 12
while at + 8 <= len(data):
    tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
    chunks[tag] = (at + 8, size)
    at += 8 + size + (size & 1)
assert at == len(data), "chunks do not end at the end of the file"
fmt_at, fmt_size = chunks[b"fmt "]
assert fmt_size == 18, f"fmt chunk of {fmt_size} bytes"
tag, channels, rate, byte_rate, block, bits, cb = struct.unpack("<HHIIHHH", data[fmt_at:fmt_at + 18])
assert (tag, channels, rate, bits, cb) == (3, 2, 44100, 32, 0), (tag, channels, rate, bits, cb)
assert block == 8 and byte_rate == rate * block
data_at, data_size = chunks[b"data"]
frames = data_size // block
assert frames == 44100, frames  # 1 s
fact_at, fact_size = chunks[b"fact"]
assert fact_size == 4 and struct.unpack("<I", data[fact_at:fact_at + 4])[0] == frames, "fact"
# The ramp reaches 0.5 a quarter of a second in, on both channels.
left, right = struct.unpack("<ff", data[data_at + 11025 * 8:data_at + 11025 * 8 + 8])
assert abs(left - 0.5) < 1e-3 and left == right, (left, right)
if shutil.which("sox"):
    r = subprocess.run(["sox", "-V3", out, "-n", "stat"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "WARN" not in r.stderr, r.stderr
    print("sox: no warning")
print("ok")
