"""Standard MIDI File bytes from note lists: header, tracks, variable-length delta times.

Written by hand so that the fixtures depend on nothing but Python; gen_music.py is its one user.
"""
import struct

DRUM_CHANNEL = 9  # the tenth channel: General MIDI percussion


def vlq(value):
    """A variable-length quantity: seven bits a byte, most significant first, high bit on all but the last."""
    if not 0 <= value <= 0x0FFFFFFF:
        raise ValueError("a MIDI variable-length quantity holds 0..0x0FFFFFFF, not %r" % value)
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


class Track:
    """Events at absolute ticks; note-offs sort before note-ons of the same tick so a repeated key sounds again."""

    def __init__(self):
        self.events = []  # (tick, rank, bytes)

    def add(self, tick, data, rank=1):
        self.events.append((max(0, int(tick)), rank, bytes(data)))

    def meta(self, tick, kind, payload, rank=0):
        self.add(tick, bytes([0xFF, kind]) + vlq(len(payload)) + bytes(payload), rank)

    def tempo(self, tick, bpm):
        self.meta(tick, 0x51, struct.pack(">I", int(round(60e6 / bpm)))[1:])

    def time_signature(self, tick, beats, denominator=4):
        self.meta(tick, 0x58, [beats, denominator.bit_length() - 1, 24, 8])

    def program(self, tick, channel, program):
        self.add(tick, [0xC0 | channel, program], rank=0)

    def control(self, tick, channel, number, value):
        self.add(tick, [0xB0 | channel, number, value], rank=0)

    def note(self, tick, length, channel, key, velocity):
        if not (0 <= key <= 127 and 1 <= velocity <= 127 and length > 0):
            raise ValueError("note key %r velocity %r length %r" % (key, velocity, length))
        self.add(tick, [0x90 | channel, key, velocity], rank=2)
        self.add(tick + length, [0x80 | channel, key, 64], rank=1)

    def chunk(self):
        body = bytearray()
        now = 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1])):
            body += vlq(tick - now) + data
            now = tick
        body += vlq(0) + b"\xFF\x2F\x00"
        return b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def smf_bytes(tracks, division):
    """Format 0 for one track, else format 1; division in ticks per quarter note."""
    head = struct.pack(">HHH", 0 if len(tracks) == 1 else 1, len(tracks), division)
    return b"MThd" + struct.pack(">I", 6) + head + b"".join(t.chunk() for t in tracks)
