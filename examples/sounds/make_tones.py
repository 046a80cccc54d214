#!/usr/bin/env python3
"""Writes tones.wav beside this script: the sound material of the player examples.

One second of eight channels (16-bit PCM at 11025 Hz), each a sine of its own pitch (a chord over
220 Hz) with 10 ms fades at both ends and a slow tremolo of its own rate, so that every channel and
every moment of the file can be told apart by ear. Only the standard library is used.

    python3 examples/sounds/make_tones.py
"""
import math
import pathlib
import struct
import wave

RATE = 11025
FRAMES = RATE  # one second
RATIOS = [1.0, 5 / 4, 3 / 2, 2.0, 5 / 2, 3.0, 15 / 4, 4.0]
BASE_HZ = 220.0
FADE = int(0.01 * RATE)


def sample(frame, channel):
    t = frame / RATE
    fade = min(1.0, frame / FADE, (FRAMES - 1 - frame) / FADE)
    tremolo = 0.75 + 0.25 * math.sin(2 * math.pi * (1.5 + channel * 0.5) * t)
    return 0.3 * fade * tremolo * math.sin(2 * math.pi * BASE_HZ * RATIOS[channel] * t)


def main():
    out = pathlib.Path(__file__).with_name("tones.wav")
    data = bytearray()
    for frame in range(FRAMES):
        for channel in range(len(RATIOS)):
            data += struct.pack("<h", round(sample(frame, channel) * 32767))
    with wave.open(str(out), "wb") as w:
        w.setnchannels(len(RATIOS))
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))
    print(f"{out}: {FRAMES} frames, {len(RATIOS)} channels, {RATE} Hz")


if __name__ == "__main__":
    main()
