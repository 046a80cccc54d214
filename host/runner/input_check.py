#!/usr/bin/env python3
"""-i with a file at another rate: a 1 kHz tone of 0.5 s at 48 kHz through in~ -> out~.
With -r 44100 the render is resampled (still 1 kHz, 22050 frames); without -r it follows the
file's rate (24000 frames at 48 kHz). Without -d the render lasts as long as the input.
usage: input_check.py RUNNER PATCH FOLDER"""
import math
import os
import struct
import subprocess
import sys
import wave

runner, patch, folder = sys.argv[1:4]
os.makedirs(folder, exist_ok=True)
src = os.path.join(folder, "tone48k.wav")
with wave.open(src, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<h", int(16000 * math.sin(2 * math.pi * 1000 * k / 48000))) for k in range(24000)))


def render(extra, name):
    out = os.path.join(folder, name)
    r = subprocess.run([runner, "-i", src, *extra, "-o", out, patch], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    data = open(out, "rb").read()
    at, chunks = 12, {}
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks[tag] = (at + 8, size)
        at += 8 + size + (size & 1)
    fmt_at = chunks[b"fmt "][0]
    rate = struct.unpack("<I", data[fmt_at + 4:fmt_at + 8])[0]
    d_at, d_size = chunks[b"data"]
    samples = struct.unpack(f"<{d_size // 4}f", data[d_at:d_at + d_size])
    return rate, samples, r.stderr


def frequency(samples, rate):
    # Rising zero crossings over the middle of the file, where the resampler has settled.
    mid = samples[len(samples) // 10: len(samples) * 9 // 10]
    ups = [k for k in range(1, len(mid)) if mid[k - 1] < 0 <= mid[k]]
    return (len(ups) - 1) * rate / (ups[-1] - ups[0])


rate, samples, err = render(["-r", "44100"], "resampled.wav")
assert rate == 44100 and len(samples) == 22050, (rate, len(samples))
f = frequency(samples, rate)
assert abs(f - 1000) < 2, f"resampled tone at {f} Hz"
assert "resampled to 44100" in err, err

rate, samples, err = render([], "follows.wav")
assert rate == 48000 and len(samples) == 24000, (rate, len(samples))
assert abs(frequency(samples, rate) - 1000) < 2
print("ok")
