#!/usr/bin/env python3
"""Writes the benchmark inputs as 32-bit float WAV files (standard library only).
   make_input.py mono FILE SECONDS RATE    tones at 220 and 331 Hz over noise at about -55 dB
   make_input.py stereo FILE SECONDS RATE  a different chord in each channel, for the players
"""
import math
import random
import struct
import sys


def write_wav(path, rate, channels, frames):
    data = b"".join(struct.pack("<%df" % channels, *f) for f in frames)
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        out.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        out.write(b"data" + struct.pack("<I", len(data)) + data)


def main():
    kind, path, seconds, rate = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(7)
    n = int(seconds * rate)
    if kind == "mono":
        frames = ((0.3 * math.sin(2 * math.pi * 220 * i / rate) + 0.2 * math.sin(2 * math.pi * 331 * i / rate)
                   + 0.0018 * (rng.random() * 2 - 1),) for i in range(n))
        write_wav(path, rate, 1, frames)
    else:
        frames = ((0.2 * math.sin(2 * math.pi * 261.6 * i / rate) + 0.2 * math.sin(2 * math.pi * 329.6 * i / rate),
                   0.2 * math.sin(2 * math.pi * 392.0 * i / rate) + 0.2 * math.sin(2 * math.pi * 493.9 * i / rate))
                  for i in range(n))
        write_wav(path, rate, 2, frames)


if __name__ == "__main__":
    main()
