#!/usr/bin/env python3
"""Spitfire boards written and read straight from the record layout, as the
BBS keeps them, for tests that must not lean on the codecs under test.

  sfboard.py write DIR BOARD LIST   SFMSGnn.PTR, .IDX and .DAT from LIST, a
                                    JSON list of messages (texts are Latin-1
                                    code points, byte 1 ends a line)
  sfboard.py dump DIR BOARD         one line per PTR record: name=value pairs
                                    split by tabs; texts in hex

PTR record, 256 bytes, little-endian; strings are a length byte and the text:
  0 date (17)   18 from (30)   49 to (30)   80 to again (30)   111 subject (40)
  152 1   153 sent   154 kill/sent   155 0   156 0   157 private   158 deleted
  159 received   160 u16 first DAT record   162 u16 DAT records   164 u16 board
  166 u32 number   170 u32 number   215 netmail destination (40)
IDX record, 16 bytes: CRC of from, CRC of to (reflected 0xEDB88320 table, start
0xFFFFFFFF, no final inversion), number, number.
DAT record, 128 bytes: a count byte and up to 127 text bytes.
"""
import json
import os
import struct
import sys
import zlib


def crc(text):
    return zlib.crc32(text) ^ 0xFFFFFFFF


def lpstr(text, width):
    text = text[:width]
    return bytes([len(text)]) + text + bytes(width - len(text))


def unlp(raw, width):
    n = min(raw[0], width)
    return raw[1:1 + n]


def names(directory, board):
    base = os.path.join(directory, "SFMSG%02d." % board)
    return base + "PTR", base + "IDX", base + "DAT"


def write(directory, board, messages):
    ptr, idx, dat = bytearray(), bytearray(), bytearray()
    for number, m in enumerate(messages, 1):
        enc = {k: (v.encode("latin-1") if isinstance(v, str) else v) for k, v in m.items()}
        text = enc.get("text", b"")
        first = len(dat) // 128
        count = 0
        for at in range(0, len(text), 127):
            piece = text[at:at + 127]
            dat += bytes([len(piece)]) + piece + bytes(127 - len(piece))
            count += 1
        frm, to = enc.get("from", b""), enc.get("to", b"")
        rec = bytearray(256)
        rec[0:18] = lpstr(enc.get("date", b"03-05-93 14:07:59"), 17)
        rec[18:49] = lpstr(frm, 30)
        rec[49:80] = lpstr(to, 30)
        rec[80:111] = lpstr(to, 30)
        rec[111:152] = lpstr(enc.get("subj", b""), 40)
        rec[152] = 1
        rec[153] = enc.get("sent", 0)
        rec[154] = enc.get("killsent", 0)
        rec[157] = enc.get("priv", 0)
        rec[158] = enc.get("deleted", 0)
        rec[159] = enc.get("received", 0)
        struct.pack_into("<HHHII", rec, 160, first, count, board, number, number)
        rec[215:256] = lpstr(enc.get("dest", b""), 40)
        ptr += rec
        idx += struct.pack("<IIII", crc(frm[:30]), crc(to[:30]), number, number)
    for name, data in zip(names(directory, board), (ptr, idx, dat)):
        with open(name, "wb") as f:
            f.write(data)


def dump(directory, board):
    pname, iname, dname = names(directory, board)
    ptr, idx, dat = (open(n, "rb").read() if os.path.exists(n) else b""
                     for n in (pname, iname, dname))
    for k in range(len(ptr) // 256):
        rec = ptr[256 * k:256 * (k + 1)]
        first, count, brd, num, num2 = struct.unpack_from("<HHHII", rec, 160)
        text = b""
        for r in range(first, first + count):
            block = dat[128 * r:128 * (r + 1)]
            if len(block) == 128:
                text += block[1:1 + min(block[0], 127)]
        frm, to = unlp(rec[18:49], 30), unlp(rec[49:80], 30)
        fields = [
            ("num", str(num)), ("num2", str(num2)), ("board", str(brd)),
            ("first", str(first)), ("count", str(count)), ("mark", str(rec[152])),
            ("sent", str(rec[153])), ("killsent", str(rec[154])), ("priv", str(rec[157])),
            ("deleted", str(rec[158])), ("received", str(rec[159])),
            ("date", unlp(rec[0:18], 17).hex()), ("from", frm.hex()), ("to", to.hex()),
            ("to2", unlp(rec[80:111], 30).hex()), ("subj", unlp(rec[111:152], 40).hex()),
            ("text", text.hex()),
        ]
        entry = idx[16 * k:16 * (k + 1)]
        if len(entry) == 16:
            fcrc, tcrc, inum, inum2 = struct.unpack("<IIII", entry)
            fields.append(("idxok", "1" if (fcrc, tcrc, inum, inum2) ==
                           (crc(frm), crc(to), num, num) else "0"))
        print("\t".join("%s=%s" % f for f in fields))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        with open(sys.argv[4], encoding="utf-8") as f:
            write(sys.argv[2], int(sys.argv[3]), json.load(f))
    elif len(sys.argv) == 4 and sys.argv[1] == "dump":
        dump(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
