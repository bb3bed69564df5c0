#!/usr/bin/env python3
"""mkpackets.py - writes in/6A1B0002.PKT, the demo's mail from its downlink.

The packet is built straight from the FTS-0001 layout (type-2+ header with
the FSC-0048 zone and point fields, packed messages, FTS-0004 SEEN-BY and
PATH lines); it shares no code with Velmaris. 2:250/3, the node the demo
system feeds, sends:

  FIDOTEST and LINUX.GENERAL posts   stored here and forwarded to the hub 2:250/2
  an R50.SYSOP post                  2:250/3 is no link of that area, so with
                                     SECURE it becomes a bad message
  netmail to the hub 2:250/2         forwarded into 00FA0002.OUT
  netmail to Ann Sysop (2:250/1)     stored in the netmail directory

Run it from anywhere: python3 demo/mkpackets.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ORIG = (2, 250, 3)
DEST = (2, 250, 1)


def header():
    z, net, node = ORIG
    dz, dnet, dnode = DEST
    h = struct.pack("<12H", node, dnode, 2026, 0, 13, 18, 5, 0, 0, 2, net, dnet)
    h += bytes([0xFE, 1]) + b"\0" * 8                # product code, revision, password
    h += struct.pack("<2H", z, dz)                   # zones (QMail place)
    h += struct.pack("<H", 0)                        # auxiliary net
    h += struct.pack(">H", 0x0001)                   # capability word, byte-swapped copy
    h += bytes([0, 0])                               # product code high, revision minor
    h += struct.pack("<5H", 0x0001, z, dz, 0, 0)     # capability word, zones, points
    h += b"\0\0\0\0"                                 # product data
    assert len(h) == 58
    return h


def packed(dest, attr, date, to, frm, subj, text):
    b = struct.pack("<7H", 2, ORIG[2], dest[2], ORIG[1], dest[1], attr, 0)
    for s in (date, to, frm, subj):
        b += s.encode("cp437") + b"\0"
    return b + text.replace("\n", "\r").encode("cp437") + b"\0"


def echo(area, n, to, subj, body):
    return packed(DEST, 0, "13 Jan 26  18:0%d:00" % n, to, "Dora Downlink", subj,
                  "AREA:%s\n\x01MSGID: 2:250/3 6a1b02%02x\n%s\n--- handwritten\n"
                  " * Origin: Downlink Point of Presence (2:250/3)\n"
                  "SEEN-BY: 250/1 3\n\x01PATH: 250/3\n" % (area, n, body))


def netmail(dest, n, to, subj, body):
    return packed(dest, 0x0001, "13 Jan 26  18:1%d:00" % n, to, "Dora Downlink", subj,
                  "\x01MSGID: 2:250/3 6a1b02%02x\n%s\n" % (0x10 + n, body))


msgs = [
    echo("FIDOTEST", 1, "All", "Downlink test",
         "Hello from 2:250/3. This post goes to our hub as well."),
    echo("LINUX.GENERAL", 2, "Pat Penguin", "Re: binkd and Velmaris",
         "PP> Does binkd send these packets?\n\nIt does: lower-case zone and point\n"
         "directories and all. Gr\u00fc\u00dfe aus M\u00fcnchen."),
    echo("R50.SYSOP", 3, "All", "Not my area",
         "This area is not linked to 2:250/3, so this should not get in."),
    netmail((2, 250, 2), 1, "Hub Operator", "Please route",
            "A netmail for the hub, passing through 2:250/1."),
    netmail((2, 250, 1), 2, "Ann Sysop", "Hello Ann",
            "Thanks for the feed!"),
]

out = os.path.join(HERE, "in", "6A1B0002.PKT")
with open(out, "wb") as f:
    f.write(header() + b"".join(msgs) + b"\0\0")
print("wrote %s (%d messages)" % (out, len(msgs)))
