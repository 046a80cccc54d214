#!/usr/bin/env python3
"""Writes the help patches <class>-help.pd of the Pd library (run it after changing one; the
patches are kept in the repository). Each help patch: what the class does, a working example, and
how it differs in Pd (docs/pd.md has the whole story).

A help patch is a list of rows; each row is a list of boxes (id, kind, text) placed left to right,
with connections "id:outlet id:inlet"."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def o(i, text):
    return (i, "obj", text)


def m(i, text):
    return (i, "msg", text)


def t(text):
    return (None, "text", text)


DSP = [m("on", "\\; pd dsp 1"), m("off", "\\; pd dsp 0"), o("lb", "loadbang")]


def write(name, rows, connects):
    lines = ["#N canvas 40 40 760 620 12;"]
    index, n, y = {}, 0, 16
    for row in rows:
        x = 16
        for (i, kind, text) in row:
            if i is not None:
                index[i] = n
            lines.append(f"#X {kind} {x} {y} {text}" + (", f 90" if kind == "text" and len(text) > 60 else "") + ";")
            n += 1
            x += 40 if text.startswith("tgl") else max(60, 9 * len(text) + 40) if kind != "text" else 0
        longest = max((len(tx) for (_, k, tx) in row if k == "text"), default=0)
        y += 34 if longest == 0 else 20 * (longest // 88 + 1) + 14
    for c in connects:
        a, b = c.split()
        (fa, oa), (fb, ib) = a.split(":"), b.split(":")
        lines.append(f"#X connect {index[fa]} {oa} {index[fb]} {ib};")
    with open(os.path.join(HERE, f"{name}-help.pd"), "w") as f:
        f.write("\n".join(lines) + "\n")


SAMPLES = [o("snd", "samples~ help-snd help-sound.wav")]

HELP = {
    "tundal~": ([
        [t("tundal~ plays a named sample buffer (a samples~ or a Pd array of that name): segments at the speed their start \\, end and duration imply \\, loops with crossfades \\, or the position a signal gives (ms).")],
        SAMPLES + DSP,
        [m("s1", "start 0 1000 1000"), m("s2", "start 1000 0 2000"), o("tg", "tgl 15 0 empty empty empty 17 7 0 10 #fcfcfc #000000 #000000 0 1"), m("lp", "loop \\$1"), m("st", "stop")],
        [o("pl", "tundal~ help-snd @interptime 40")],
        [o("vol", "*~ 0.2"), o("end", "print end")],
        [o("dac", "dac~")],
        [t("In Pd: numbers arrive as int when integral. set NAME also plays a Pd array NAME when no samples~ of that name exists.")],
    ], ["s1:0 pl:0", "s2:0 pl:0", "tg:0 lp:0", "lp:0 pl:0", "st:0 pl:0", "pl:0 vol:0", "pl:1 end:0", "vol:0 dac:0", "vol:0 dac:1"]),
    "mcs.tundal~": ([
        [t("mcs.tundal~ N: tundal~ with N channels. Pd 0.53 has no multichannel signals: one signal outlet per channel \\, then the end bang.")],
        SAMPLES + DSP,
        [m("s1", "start 0 1000 1000"), m("st", "stop")],
        [o("pl", "mcs.tundal~ help-snd 2")],
        [o("l", "*~ 0.2"), o("r", "*~ 0.2"), o("end", "print end")],
        [o("dac", "dac~")],
    ], ["s1:0 pl:0", "st:0 pl:0", "pl:0 l:0", "pl:1 r:0", "pl:2 end:0", "l:0 dac:0", "r:0 dac:1"]),
    "samples~": ([
        [t("samples~ NAME [file] declares a named sample buffer for tundal~ \\, optionally read from a sound file (beside the patch \\, then along Pd's search path).")],
        [m("rd", "read help-sound.wav"), m("cl", "clear"), m("sz", "size 44100"), m("ch", "channels 2")],
        [o("snd", "samples~ help-buffer @size 22050")],
        [t("Buffers are ours: Pd's tabread~ does not see them \\, but tundal~ set NAME plays a Pd array.")],
    ], ["rd:0 snd:0", "cl:0 snd:0", "sz:0 snd:0", "ch:0 snd:0"]),
    "kasbo": ([
        [t("kasbo N records and plays messages on N tracks with their timing. Left inlet: record \\, play \\, stop \\, write/read files \\, ... Track inlets: what to record.")],
        [m("rec", "record"), m("dl", "definelengthandstop"), m("play", "play"), m("half", "play 1 50"), m("stop", "stop")],
        [m("n1", "60"), m("n2", "64"), m("n3", "note 67 100"), m("wr", "write kasbo-help.txt"), m("rd", "read kasbo-help.txt")],
        [o("k", "kasbo 2 @embed 1")],
        [o("info", "print kasbo"), o("tr1", "print track1"), o("tr2", "print track2")],
        [t("In Pd: an integral Pd number is recorded as int \\, any other as float. write or read without a name opens Pd's panel. With @embed 1 the tracks are saved inside this Pd patch. kasbo N on an existing box and bindto do not translate (console error).")],
    ], ["rec:0 k:0", "dl:0 k:0", "play:0 k:0", "half:0 k:1", "stop:0 k:0", "n1:0 k:1", "n2:0 k:1", "n3:0 k:2",
        "wr:0 k:0", "rd:0 k:0", "k:0 info:0", "k:1 tr1:0", "k:2 tr2:0"]),
    "transport": ([
        [t("transport controls the host transport that kasbo @sync 1 follows: tempo \\, time signature \\, start \\, stop \\, locate. bang reports ticks \\, bars \\, beats \\, units and tempo.")],
        [m("tp", "tempo 96"), m("ts", "timesig 3 4"), m("go", "start"), m("st", "stop"), m("lc", "locate 2.1.0"), m("b", "bang")],
        [o("tr", "transport")],
        [o("pr", "print transport")],
        [t("Its time is Pd's logical time.")],
    ], ["tp:0 tr:0", "ts:0 tr:0", "go:0 tr:0", "st:0 tr:0", "lc:0 tr:0", "b:0 tr:0", "tr:0 pr:0"]),
    "wendra~": ([
        [t("wendra~ transposes the pitch of a sound frame by frame. It works inside quonda~: wendra-help.patch (beside this patch \\, in our patch format) holds plinder~ -> wendra~ -> plout~ a fifth up.")],
        DSP,
        [o("osc", "osc~ 220")],
        [o("q", "quonda~ wendra-help.patch 2048 4")],
        [o("vol", "*~ 0.2")],
        [o("dac", "dac~")],
        [t("A Pd subpatch with plinder~ / wendra~ / plout~ and block~ is a later step: today the inner patch is a file in our format.")],
    ], ["osc:0 q:0", "q:0 vol:0", "vol:0 dac:0", "vol:0 dac:1"]),
    "quonda~": ([
        [t("quonda~ PATCH N OVERLAP: runs an inner patch (a file in our patch format \\, beside this patch) on frames of N bins with the given overlap. quonda-help.patch passes the bins through.")],
        DSP,
        [o("osc", "osc~ 330")],
        [o("q", "quonda~ quonda-help.patch 1024 4")],
        [o("vol", "*~ 0.2")],
        [o("dac", "dac~")],
        [t("The latency is N samples. plinder~ and plout~ only work inside the inner patch.")],
    ], ["osc:0 q:0", "q:0 vol:0", "vol:0 dac:0", "vol:0 dac:1"]),
    "plinder~": ([
        [t("plinder~ N gives the real part \\, imaginary part and bin index of input N inside a quonda~ inner patch. It only works there: the inner patch is a file in our patch format \\, e.g. quonda-help.patch:")],
        [t("box in plinder~ 1 \\; box out plout~ 1 \\; connect in 0 out 0 \\; connect in 1 out 1 \\;")],
        [o("q", "quonda~ quonda-help.patch 1024 4")],
    ], []),
    "plout~": ([
        [t("plout~ N takes the real and imaginary parts of output N inside a quonda~ inner patch. It only works there: the inner patch is a file in our patch format \\, e.g. quonda-help.patch:")],
        [t("box in plinder~ 1 \\; box out plout~ 1 \\; connect in 0 out 0 \\; connect in 1 out 1 \\;")],
        [o("q", "quonda~ quonda-help.patch 1024 4")],
    ], []),
    "brelling~": ([
        [t("brelling~ accumulates its input from frame to frame (the phase of a spectral bin) \\; brelling~ 1 wraps the sum into -pi .. pi.")],
        DSP,
        [o("sig", "sig~ 0.25")],
        [o("b", "brelling~"), o("w", "brelling~ 1")],
        [o("sb", "snapshot~"), o("sw", "snapshot~"), o("mt", "metro 100")],
        [o("pb", "print sum"), o("pw", "print wrapped")],
    ], ["sig:0 b:0", "sig:0 w:0", "b:0 sb:0", "w:0 sw:0", "mt:0 sb:0", "mt:0 sw:0", "sb:0 pb:0", "sw:0 pw:0", "lb:0 mt:0"]),
    "vorzat~": ([
        [t("vorzat~ converts cartesian pairs (x \\, y) to amplitude and phase.")],
        DSP,
        [o("x", "sig~ 3"), o("y", "sig~ 4")],
        [o("v", "vorzat~")],
        [o("sa", "snapshot~"), o("sp", "snapshot~"), o("mt", "metro 200")],
        [o("pa", "print amplitude"), o("pp", "print phase")],
    ], ["x:0 v:0", "y:0 v:1", "v:0 sa:0", "v:1 sp:0", "mt:0 sa:0", "mt:0 sp:0", "sa:0 pa:0", "sp:0 pp:0", "lb:0 mt:0"]),
    "sarnet~": ([
        [t("sarnet~ outputs 1 where two signals (or a signal and a number) are equal within @fuzzy \\, else 0. Also made as ==~.")],
        DSP,
        [o("osc", "osc~ 1"), m("n", "0.5")],
        [o("s", "sarnet~ 0 @fuzzy 0.05")],
        [o("h", "holvin~ 100")],
        [o("p", "print equal")],
        [t("In Pd: a number at the right inlet while no signal is connected reaches sarnet~ after the block in which Pd's scalar changed.")],
    ], ["osc:0 s:0", "n:0 s:1", "s:0 h:0", "h:0 p:0"]),
    "==~": ([
        [t("==~ is sarnet~: 1 where two signals (or a signal and a number) are equal within @fuzzy \\, else 0.")],
        DSP,
        [o("osc", "osc~ 1")],
        [o("s", "==~ 0.5 @fuzzy 0.05")],
        [o("h", "holvin~ 100")],
        [o("p", "print equal")],
    ], ["osc:0 s:0", "s:0 h:0", "h:0 p:0"]),
    "holvin~": ([
        [t("holvin~ [ms] reports the peak amplitude of its input since the previous report: on a bang \\, or every interval (timed to the sample).")],
        DSP,
        [o("osc", "osc~ 100"), m("b", "bang"), m("i", "500")],
        [o("h", "holvin~ 250")],
        [o("p", "print peak")],
        [t("In Pd: a report timed inside a block goes out once Pd's clock allows \\, at most one DSP tick (64 samples) after its time.")],
    ], ["osc:0 h:0", "b:0 h:0", "i:0 h:1", "h:0 p:0"]),
    "dirkel~": ([
        [t("dirkel~ converts sample counts to milliseconds at the current sample rate: a signal to a signal \\, a number to a number.")],
        DSP,
        [m("n", "44100"), o("sig", "sig~ 441")],
        [o("d", "dirkel~")],
        [o("s", "snapshot~"), o("pn", "print ms"), o("mt", "metro 500")],
        [o("ps", "print signal-ms")],
    ], ["n:0 d:0", "sig:0 d:0", "d:1 pn:0", "d:0 s:0", "mt:0 s:0", "s:0 ps:0", "lb:0 mt:0"]),
}


def write_sound(path, seconds=1.0, rate=44100):
    """help-sound.wav: a second of two tones, left 220 Hz rising to 440 Hz, right 330 Hz (16-bit)."""
    import math
    import struct
    n = int(seconds * rate)
    frames = bytearray()
    phase = 0.0
    for i in range(n):
        phase += 2 * math.pi * (220 + 220 * i / n) / rate
        env = min(1.0, i / 441, (n - i) / 441)
        left = 0.5 * env * math.sin(phase)
        right = 0.5 * env * math.sin(2 * math.pi * 330 * i / rate)
        frames += struct.pack("<hh", int(left * 32767), int(right * 32767))
    fmt = struct.pack("<HHIIHH", 1, 2, rate, rate * 4, 4, 16)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(frames)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(frames)) + frames)


QUONDA_INNER = """comment quonda-help.patch: the bins of input 1 passed to output 1 unchanged;
box in plinder~ 1;
box out plout~ 1;
connect in 0 out 0;
connect in 1 out 1;
"""


def main():
    write_sound(os.path.join(HERE, "help-sound.wav"))
    with open(os.path.join(HERE, "quonda-help.patch"), "w") as f:
        f.write(QUONDA_INNER)
    with open(os.path.join(HERE, "..", "..", "examples", "wendra", "fifth_up.patch")) as src, \
            open(os.path.join(HERE, "wendra-help.patch"), "w") as f:
        f.write(src.read())
    for name, (rows, connects) in HELP.items():
        write(name, [[(None, "text", f"{name}: part of the patchhost library ([declare -lib patchhost])")]] + rows, connects)


if __name__ == "__main__":
    main()
