#!/usr/bin/env python3
"""mkpackets.py - writes the demo's inbound mail into in/: a ZIP bundle from
the hub and a packet from the downlink.

The packets are built straight from the FTS-0001 layout (type-2+ header with
the FSC-0048 zone and point fields, packed messages, FTS-0004 SEEN-BY and
PATH lines); they share no code with Velmaris. The demo system is 2:250/1.

in/00000001.MO0, a ZIP bundle from the hub 2:250/2 (made with Python's
zipfile, as the hub's zip would), holding 6A1B0001.PKT (tossed first):
  FIDOTEST and LINUX.GENERAL posts   stored here and forwarded to 2:250/3
  BACKBONE.NEWS                      pass-through: only forwarded to 2:250/3
  a LINUX.GENERAL post by 2:250/9    stored and forwarded; 2:250/9 feeds the
                                     downlink too, so a second copy comes later
  a COOKING post                     no such area in AREAS.BBS: a copy goes to
                                     unknown/ and a line to Velmaris.Why
  BBS.CHAT and NET250.ANNOUNCE       Hudson boards 1 and 2 in hudson/
  netmail to Ann Sysop               stored in the netmail directory

in/6A1B0002.PKT, from the downlink 2:250/3:
  FIDOTEST and LINUX.GENERAL posts   stored here and forwarded to the hub
  an R50.SYSOP post                  2:250/3 is no link of that area, so with
                                     SECURE it becomes a bad message
  the 2:250/9 post again             a duplicate: its copy goes to dupes/
  a BBS.CHAT post                    Hudson board 1, forwarded to the hub
  netmail to the hub 2:250/2         forwarded into 00FA0002.OUT
  netmail to Ann Sysop               stored in the netmail directory

Run it from anywhere: python3 demo/mkpackets.py
"""
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
US = (2, 250, 1)
HUB = (2, 250, 2)
DOWNLINK = (2, 250, 3)
TEAR_HUB = "--- DemoEdit 1.0\n * Origin: Hub of the demo net (2:250/2)\n"
TEAR_DOWN = "--- handwritten\n * Origin: Downlink Point of Presence (2:250/3)\n"
# The post from 2:250/9, as it leaves its author; each feed adds its own
# SEEN-BY and PATH lines.
FARAWAY = ("AREA:LINUX.GENERAL\n\x01MSGID: 2:250/9 5c0f0001\n"
           "Does anyone still run a DOS tosser under Linux?\n"
           "Mine has been going since 1994.\n\n"
           "--- GoldED 3.0\n * Origin: Faraway Point (2:250/9)\n")


def header(orig, dest, date):
    z, net, node = orig
    dz, dnet, dnode = dest
    year, month, day, hour, minute = date
    h = struct.pack("<12H", node, dnode, year, month, day, hour, minute, 0, 0, 2, net, dnet)
    h += bytes([0xFE, 1]) + b"\0" * 8                # product code, revision, password
    h += struct.pack("<2H", z, dz)                   # zones (QMail place)
    h += struct.pack("<H", 0)                        # auxiliary net
    h += struct.pack(">H", 0x0001)                   # capability word, byte-swapped copy
    h += bytes([0, 0])                               # product code high, revision minor
    h += struct.pack("<5H", 0x0001, z, dz, 0, 0)     # capability word, zones, points
    h += b"\0\0\0\0"                                 # product data
    assert len(h) == 58
    return h


def packed(orig, dest, attr, date, to, frm, subj, text):
    b = struct.pack("<7H", 2, orig[2], dest[2], orig[1], dest[1], attr, 0)
    for s in (date, to, frm, subj):
        b += s.encode("cp437") + b"\0"
    return b + text.replace("\n", "\r").encode("cp437") + b"\0"


def packet(name, orig, date, msgs, bundle=None):
    data = header(orig, US, date) + b"".join(msgs) + b"\0\0"
    if bundle is None:
        out = os.path.join(HERE, "in", name)
        with open(out, "wb") as f:
            f.write(data)
        print("wrote %s (%d messages)" % (out, len(msgs)))
        return
    # The day-named bundle, with the packet inside under its own name; a
    # fixed time keeps the file the same from run to run.
    out = os.path.join(HERE, "in", bundle)
    info = zipfile.ZipInfo(name, date_time=(date[0], date[1] + 1, date[2], date[3], date[4], 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(info, data)
    print("wrote %s holding %s (%d messages)" % (out, name, len(msgs)))


# ------------------------------------------------------------ from the hub
def hubecho(area, n, to, frm, subj, body):
    return packed(HUB, US, 0, "12 Jan 26  09:%02d:00" % (20 + n), to, frm, subj,
                  "AREA:%s\n\x01MSGID: 2:250/2 4a1b%04x\n%s\n\n%s"
                  "SEEN-BY: 250/2\n\x01PATH: 250/2\n" % (area, n, body, TEAR_HUB))


packet("6A1B0001.PKT", HUB, (2026, 0, 12, 9, 30), [
    hubecho("FIDOTEST", 1, "All", "Hub Operator", "Test from the hub",
            "Hello from 2:250/2.\nThis message should land in echo/fidotest."),
    hubecho("LINUX.GENERAL", 2, "All", "Pat Penguin", "binkd and Velmaris",
            "Anyone running binkd next to Velmaris?\nMine picks up out/ every five minutes."),
    hubecho("BACKBONE.NEWS", 3, "All", "Backbone Bot", "Weekly news",
            "Passed through, not stored: this area is P in AREAS.BBS."),
    packed(HUB, US, 0x0001, "12 Jan 26  09:24:00", "Ann Sysop", "Hub Operator", "Welcome",
           "\x01INTL 2:250/1 2:250/2\n\x01MSGID: 2:250/2 4a1b0004\n"
           "Welcome to the demo net, Ann.\n\n--- DemoEdit 1.0\n"),
    packed(HUB, US, 0, "12 Jan 26  08:15:00", "All", "Sam Faraway", "DOS tossers today",
           FARAWAY + "SEEN-BY: 250/2 9\n\x01PATH: 250/9 2\n"),
    hubecho("COOKING", 5, "All", "Chef Hub", "Recipe swap",
            "Our area list has COOKING; yours does not, so this lands in unknown/."),
    hubecho("BBS.CHAT", 6, "All", "Hub Operator", "Hudson base open",
            "This area lives in board 1 of the Hudson base in hudson/."),
    hubecho("NET250.ANNOUNCE", 7, "All", "Hub Operator", "Net 250 nodelist",
            "The new segment is out. Board 2 of the Hudson base keeps it."),
], bundle="00000001.MO0")


# ------------------------------------------------------- from the downlink
def downecho(area, n, to, subj, body):
    return packed(DOWNLINK, US, 0, "13 Jan 26  18:0%d:00" % n, to, "Dora Downlink", subj,
                  "AREA:%s\n\x01MSGID: 2:250/3 6a1b02%02x\n%s\n%s"
                  "SEEN-BY: 250/1 3\n\x01PATH: 250/3\n" % (area, n, body, TEAR_DOWN))


def downnet(dest, n, to, subj, body):
    return packed(DOWNLINK, dest, 0x0001, "13 Jan 26  18:1%d:00" % n, to, "Dora Downlink", subj,
                  "\x01MSGID: 2:250/3 6a1b02%02x\n%s\n" % (0x10 + n, body))


packet("6A1B0002.PKT", DOWNLINK, (2026, 0, 13, 18, 5), [
    downecho("FIDOTEST", 1, "All", "Downlink test",
             "Hello from 2:250/3. This post goes to our hub as well."),
    downecho("LINUX.GENERAL", 2, "Pat Penguin", "Re: binkd and Velmaris",
             "PP> Does binkd send these packets?\n\nIt does: lower-case zone and point\n"
             "directories and all. Gr\u00fc\u00dfe aus M\u00fcnchen."),
    downecho("R50.SYSOP", 3, "All", "Not my area",
             "This area is not linked to 2:250/3, so this should not get in."),
    packed(DOWNLINK, US, 0, "12 Jan 26  08:15:00", "All", "Sam Faraway", "DOS tossers today",
           FARAWAY + "SEEN-BY: 250/3 9\n\x01PATH: 250/9 3\n"),
    downecho("BBS.CHAT", 4, "Hub Operator", "Re: Hudson base open",
             "Board 1 here too. Velmaris sends this on to the hub."),
    downnet(HUB, 1, "Hub Operator", "Please route",
            "A netmail for the hub, passing through 2:250/1."),
    downnet(US, 2, "Ann Sysop", "Hello Ann",
            "Thanks for the feed!"),
])
