#!/usr/bin/env python3
"""Writes the Pd test patches of pd/tests/cases/ from the descriptions below (run it after changing
one; the patches are kept in the repository so that they can be opened and read as they are).

Each description lists boxes as (id, text) and connections as "id:outlet id:inlet". Every case
plays the two channels of in.wav (arrays in1, in2, from the loadbang on), records the arrays named in
`record` from the same moment, writes them to pd.wav once they are full and quits."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES = 44100  # 1 s at 44.1 kHz: the runner renders the same


def canvas(boxes, connects, record, quit_ms=1100, play=True, extra_start=(), dsp=True, block=None):
    """Pd patch text: the harness (input, recording arrays, write, quit) and the case's boxes."""
    base = [
        ("lb", "obj", "loadbang"),
        ("go", "obj", "t b b b"),
        ("read", "msg", "read -resize in.wav in1 in2 in3"),
        ("sf", "obj", "soundfiler"),
        ("dsp", "msg", "\\; pd dsp 1"),
        ("in1a", "obj", "table in1"),
        ("in2a", "obj", "table in2"),
        ("in3a", "obj", "table in3"),
        ("endd", "obj", f"delay {quit_ms}"),
        ("write", "msg", "write -wave -bytes 4 pd.wav " + " ".join(record) + " \\, \\; pd quit" if record else "\\; pd quit"),
        ("sfw", "obj", "soundfiler"),
    ]
    cons = ["lb:0 go:0", "go:2 read:0", "read:0 sf:0"] + (["go:0 dsp:0"] if dsp else []) + [ "lb:0 endd:0", "endd:0 write:0", "write:0 sfw:0"]
    if play:
        base += [("p1", "obj", "tabplay~ in1"), ("p2", "obj", "tabplay~ in2"), ("p3", "obj", "tabplay~ in3")]
        cons += ["go:1 p1:0", "go:1 p2:0", "go:1 p3:0"]
    if block:
        base.append(("blk", "obj", f"block~ {block}"))
    for k, name in enumerate(record):
        base += [(f"arr{k}", "obj", f"table {name} {FRAMES}"), (f"rec{k}", "obj", f"tabwrite~ {name}")]
        cons += [f"go:1 rec{k}:0"]
    for s in extra_start:
        cons.append(f"go:1 {s}")
    allb = base + [(i, kind, text) for (i, kind, text) in boxes]
    index = {b[0]: n for n, b in enumerate(allb)}
    lines = ["#N canvas 0 50 900 700 12;"]
    for n, (_, kind, text) in enumerate(allb):
        x, y = 20 + (n % 6) * 140, 20 + (n // 6) * 40
        lines.append(f"#X {kind} {x} {y} {text};")
    for c in cons + connects:
        a, b = c.split()
        (fa, oa), (fb, ib) = a.split(":"), b.split(":")
        lines.append(f"#X connect {index[fa]} {oa} {index[fb]} {ib};")
    return "\n".join(lines) + "\n"


def o(i, text):
    return (i, "obj", text)


def m(i, text):
    return (i, "msg", text)


CASES = {
    # dirkel~, sarnet~ and ==~ (with a number and with a signal), holvin~ (reports from the perform
    # routine, and on a bang), brelling~ plain and wrapped, vorzat~.
    "utilities": dict(
        boxes=[
            o("dk", "dirkel~"), o("eq", "==~ 0.5 @fuzzy 0.05"), o("sn", "sarnet~ @fuzzy 0.1"),
            o("hv", "holvin~ 250"), o("hq", "holvin~ 100"), o("br", "brelling~"), o("bw", "brelling~ 1"),
            o("vz", "vorzat~"), o("tp", "tprint peak"), o("tq", "tprint eqpeak"), o("tm", "tprint ms"),
            o("d20", "delay 20"), m("n441", "441"), o("d333", "delay 333.3"), m("n1", "1.5"),
            o("d700", "delay 700"), m("hb", "bang"), o("tb", "tprint bang"),
            o("hb2", "holvin~"),
        ],
        connects=[
            "p1:0 dk:0", "dk:0 rec0:0", "p1:0 eq:0", "eq:0 rec1:0", "p1:0 sn:0", "p2:0 sn:1", "sn:0 rec2:0",
            "p1:0 hv:0", "hv:0 tp:0", "eq:0 hq:0", "hq:0 tq:0", "p2:0 br:0", "br:0 rec3:0", "p2:0 bw:0",
            "bw:0 rec4:0", "p1:0 vz:0", "p2:0 vz:1", "vz:0 rec5:0", "vz:1 rec6:0",
            "lb:0 d20:0", "d20:0 n441:0", "n441:0 dk:0", "dk:1 tm:0", "lb:0 d333:0", "d333:0 n1:0", "n1:0 dk:0",
            "lb:0 d700:0", "d700:0 hb:0", "hb:0 hb2:0", "p2:0 hb2:0", "hb2:0 tb:0",
        ],
        record=["o1", "o2", "o3", "o4", "o5", "o6", "o7"],
    ),
}


def timed(messages, prefix="at"):
    """Boxes and connections sending each (ms, box, inlet, message) from the loadbang on: a delay
    and a message box per message, as the runner's "at" lines do."""
    boxes, cons = [], []
    for k, (ms, box, inlet, text) in enumerate(messages):
        boxes += [o(f"{prefix}{k}", f"delay {ms}"), m(f"{prefix}m{k}", text)]
        cons += [f"lb:0 {prefix}{k}:0", f"{prefix}{k}:0 {prefix}m{k}:0", f"{prefix}m{k}:0 {box}:{inlet}"]
    return boxes, cons


KASBO_MESSAGES = [
    (0, "r", 0, "record 1 2"), (0, "r", 1, "60"), (250, "r", 1, "note 64 100"), (500, "r", 2, "go 1.25"),
    (750, "r", 1, "67.5"), (900, "r", 2, "list stop here"), (1000, "r", 0, "definelengthandstop"),
    (1100, "r", 0, "write take.txt"), (1200, "r", 0, "clear"), (1300, "r", 0, "read take.txt"),
    (1400, "r", 1, "play 1 50"), (1400, "r", 2, "play 1 50"), (3800, "r", 0, "stop"),
]
_kb, _kc = timed(KASBO_MESSAGES)
CASES["recorder"] = dict(
    # kasbo records two tracks (ints, floats, lists, a message with atoms), writes them to a text
    # file, clears, reads them back and plays them at half speed.
    boxes=[o("r", "kasbo 2"), o("info", "tprint kasbo"), o("t1", "tprint t1"), o("t2", "tprint t2")] + _kb,
    connects=["r:0 info:0", "r:1 t1:0", "r:2 t2:0"] + _kc,
    record=[],
    options=dict(quit_ms=4000, play=False, dsp=False),
)

CASES["player"] = dict(
    # tundal~ at half speed, looping with crossfades, driven by a position signal, and mcs.tundal~
    # with one Pd outlet per channel; the end bangs leave from the perform routine's clock.
    boxes=[
        o("snd", "samples~ snd in.wav"), o("half", "tundal~ snd"), o("loop", "tundal~ snd @loop 1 @loopinterp 1 @interptime 60"),
        o("pos", "tundal~ snd"), o("mc", "mcs.tundal~ snd 3"), o("te", "tprint end"), o("tm", "tprint mcend"),
        m("s1", "start 0 500 1000"), o("d50", "delay 50"), m("s2", "start 100 500 400"),
        o("d200", "delay 200.5"), m("s3", "start 200 700 300"), o("d900", "delay 900"), m("l0", "loop 0"),
    ],
    connects=[
        "lb:0 s1:0", "s1:0 half:0", "half:0 rec0:0", "half:1 te:0", "lb:0 d50:0", "d50:0 s2:0", "s2:0 loop:0",
        "loop:0 rec1:0", "p3:0 pos:0", "pos:0 rec2:0", "lb:0 d200:0", "d200:0 s3:0", "s3:0 mc:0",
        "mc:0 rec3:0", "mc:1 rec4:0", "mc:2 rec5:0", "mc:3 tm:0", "lb:0 d900:0", "d900:0 l0:0", "l0:0 loop:0",
    ],
    record=["o1", "o2", "o3", "o4", "o5", "o6"],
)


CASES["spectral"] = dict(
    # quonda~ with inner patches in our format: wendra~ a fifth up, and vorzat~ with brelling~.
    boxes=[o("q1", "quonda~ fifth.patch 1024 4"), o("q2", "quonda~ pass.patch 256 2")],
    connects=["p1:0 q1:0", "q1:0 rec0:0", "p2:0 q2:0", "q2:0 rec1:0"],
    record=["o1", "o2"],
)


TRANSPORT_MESSAGES = [
    (0, "tr", 0, "tempo 96"), (0, "tr", 0, "start"), (250.5, "tr", 0, "bang"), (400, "tr", 0, "timesig 3 4"),
    (500, "tr", 0, "bang"), (600, "tr", 0, "locate 2.1.0"), (600, "tr", 0, "bang"), (700, "tr", 0, "stop"),
    (900, "tr", 0, "bang"),
]
# The recorder again while Pd's DSP runs: what its messages queue for the main thread (reading and
# writing files) runs after the block that holds their time, as in the runner's render.
# At 1300 ms the read and the play come at one time: the play finds the track still empty, in the
# runner and in Pd alike.
_rb, _rc = timed(KASBO_MESSAGES[:-3] + [(1300, "r", 0, "read take.txt"), (1300, "r", 1, "play 1 50"), (1500, "r", 1, "play 1 50"),
                                        (3800, "r", 0, "stop")])
CASES["recorder_dsp"] = dict(CASES["recorder"], boxes=CASES["recorder"]["boxes"][:4] + _rb, connects=CASES["recorder"]["connects"][:3] + _rc,
                             options=dict(quit_ms=4000, play=False, dsp=True))

_tb, _tc = timed(TRANSPORT_MESSAGES)
_tb2, _tc2 = timed([(100, "kb", 1, "7"), (300, "kb", 1, "8"), (350, "kb", 0, "play")], prefix="kat")
CASES["transport"] = dict(
    # the transport's tempo, time signature, locate and state reports, and kasbo locked to it.
    boxes=[o("tr", "transport"), o("st", "tprint state"), o("kb", "kasbo 1 @sync 1"), o("kt", "tprint synced"),
           o("kr", "tprint kasbo")] + _tb + _tb2,
    connects=["tr:0 st:0", "kb:1 kt:0", "kb:0 kr:0", "lb:0 kbrec:0", "kbrec:0 kb:0"] + _tc + _tc2,
    record=[],
    options=dict(play=False, dsp=False),
)
CASES["transport"]["boxes"].append(m("kbrec", "record"))

# The utilities again, with the whole patch under block~ 256 (the runner renders with 256-sample
# vectors, so the holvin~ reports may come one 256-sample block later).
CASES["block256"] = dict(CASES["utilities"], options=dict(block=256))
# And under block~ 16: four blocks per Pd tick.
CASES["block16"] = dict(CASES["utilities"], options=dict(block=16))


_sb, _sc = timed([(100, "sn", 1, "0.3"), (500, "sn", 1, "0.6")])
CASES["scalar"] = dict(
    # Numbers at a signal inlet with nothing connected: Pd's scalar, which reaches sarnet~ after the
    # block in which Pd took it (the runner's twin sends them at those blocks' ends).
    boxes=[o("sn", "sarnet~ @fuzzy 0.1")] + _sb,
    connects=["p2:0 sn:0", "sn:0 rec0:0"] + _sc,
    record=["o1"],
)


def main():
    for name, c in CASES.items():
        folder = os.path.join(HERE, "cases", name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"{name}.pd"), "w") as f:
            f.write(canvas(c["boxes"], c["connects"], c["record"], **c.get("options", {})))


if __name__ == "__main__":
    main()
