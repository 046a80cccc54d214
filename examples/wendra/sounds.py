#!/usr/bin/env python3
"""Sounds for the wendra~ example, and measurements of what the example renders (standard library only).

  sounds.py make DIR              writes DIR/tone440.wav and DIR/voice.wav (48 kHz, mono, 16 bit, 2 s)
  sounds.py split FILE DIR        writes each channel of FILE to DIR/<stem>-<n>.wav (16 bit)
  sounds.py measure FILE          prints the strongest component (Hz), the lowest component within
                                  20 dB of it (Hz) and the spectral centroid (Hz) of FILE's first channel

tone440.wav is a 440 Hz sine (amplitude 0.5) over faint white noise (-74 dB): wendra~ moves the
regions between spectral peaks, so a frame needs at least two peaks to sound, and the noise gives
them. voice.wav is a vowel-like sound: harmonics of 220 Hz with a slow vibrato, shaped by three
formants (700, 1200 and 2600 Hz), so that envelope correction has something to keep in place.
"""
import cmath
import math
import os
import random
import struct
import sys
import wave

RATE = 48000


def write_wav(path, samples, rate=RATE):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, int(round(s * 32767))))) for s in samples))


def read_wav(path):
    """Channels of a PCM (8/16/24/32 bit) or float (32/64 bit) WAV file, and its rate."""
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a WAV file")
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        chunk = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
        elif cid == b"data":
            body = chunk
        pos += 8 + size + (size & 1)
    if fmt is None or body is None:
        raise SystemExit(f"{path}: no fmt or data chunk")
    tag, channels, rate, _, _, bits = fmt
    if tag == 0xFFFE:  # extensible: the sub-format's first two bytes
        tag = 3 if b"\x03\x00\x00\x00\x00\x00\x10\x00" in data[:200] else 1
    width = bits // 8
    count = len(body) // width
    if tag == 3:
        values = struct.unpack(f"<{count}{'f' if width == 4 else 'd'}", body[:count * width])
    elif width == 1:
        values = [(b - 128) / 128.0 for b in body]
    elif width == 3:
        values = [int.from_bytes(body[i:i + 3], "little", signed=True) / 8388608.0 for i in range(0, count * 3, 3)]
    else:
        ints = struct.unpack(f"<{count}{'h' if width == 2 else 'i'}", body[:count * width])
        values = [v / float(1 << (bits - 1)) for v in ints]
    return [list(values[c::channels]) for c in range(channels)], rate


def make(folder):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1)
    n = 2 * RATE
    tone = [0.5 * math.sin(2 * math.pi * 440 * t / RATE) + 0.0002 * (rng.random() - 0.5) for t in range(n)]
    write_wav(os.path.join(folder, "tone440.wav"), tone)

    formants = [(700, 110, 1.0), (1200, 130, 0.5), (2600, 200, 0.25)]

    def envelope(f):
        return sum(a / (1 + ((f - fc) / bw) ** 2) for fc, bw, a in formants)

    harmonics = range(1, 60)
    weights = [envelope(220 * h) for h in harmonics]
    norm = 0.6 / sum(weights)
    phase = 0.0
    voice = []
    for t in range(n):
        f0 = 220 * (1 + 0.01 * math.sin(2 * math.pi * 5 * t / RATE))
        phase += 2 * math.pi * f0 / RATE
        fade = min(1.0, t / 2400, (n - t) / 2400)
        voice.append(fade * norm * sum(w * math.sin(h * phase) for h, w in zip(harmonics, weights) if h * f0 < RATE / 2))
    write_wav(os.path.join(folder, "voice.wav"), voice)


def split(path, folder):
    channels, rate = read_wav(path)
    stem = os.path.splitext(os.path.basename(path))[0]
    for k, ch in enumerate(channels, 1):
        write_wav(os.path.join(folder, f"{stem}-{k}.wav"), ch, rate)


def fft(x):
    """Radix-2 transform of a list whose length is a power of two."""
    n = len(x)
    a = [complex(v) for v in x]
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j |= bit
        if i < j:
            a[i], a[j] = a[j], a[i]
    size = 2
    while size <= n:
        w = cmath.exp(-2j * math.pi / size)
        half = size // 2
        for start in range(0, n, size):
            wk = 1 + 0j
            for k in range(start, start + half):
                u, v = a[k], a[k + half] * wk
                a[k], a[k + half] = u + v, u - v
                wk *= w
        size *= 2
    return a


def measure(path):
    channels, rate = read_wav(path)
    x = channels[0]
    n = 32768
    start = min(len(x) - n, 8192) if len(x) > n else 0
    seg = x[start:start + n] + [0.0] * max(0, n - len(x))
    seg = [v * (0.5 - 0.5 * math.cos(2 * math.pi * i / n)) for i, v in enumerate(seg)]
    mags = [abs(c) for c in fft(seg)[:n // 2]]
    floor = 1e-30

    def refined(k):
        l, c, r = (math.log(max(mags[k + d], floor)) for d in (-1, 0, 1))
        den = l - 2 * c + r
        return (k + (0.5 * (l - r) / den if den else 0.0)) * rate / n

    best = max(range(2, n // 2 - 1), key=lambda k: mags[k])
    lowest = next(k for k in range(2, n // 2 - 1)
                  if mags[k] >= mags[best] * 0.1 and mags[k] >= mags[k - 1] and mags[k] >= mags[k + 1])
    power = sum(m * m for m in mags)
    centroid = sum(k * m * m for k, m in enumerate(mags)) / power * rate / n if power > 0 else 0.0
    print(f"{refined(best):.1f} {refined(lowest):.1f} {centroid:.0f}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "split":
        split(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "measure":
        measure(sys.argv[2])
    else:
        sys.exit(__doc__)
