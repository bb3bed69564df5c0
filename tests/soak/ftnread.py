"""ftnread.py - readers of FidoNet files for the soak checks.

Written from the published layouts (FTS-0001 type-2 packets and the *.MSG
header, the QuickBBS/Hudson MSGINFO/MSGIDX/MSGHDR/MSGTXT files), sharing no
code with Velmaris, so that a fault in its codecs cannot hide itself.

Every reader reports what it finds rather than stopping at the first odd
byte: the soak counts faults, it does not merely fail.
"""
import os
import struct

MSG_HEADER = 190
HUDSON_HDR = 187
HUDSON_BLOCK = 256


def cstring(b, i, limit):
    """NUL-ended string at i; returns (bytes, next index) or (None, i)."""
    j = b.find(b"\0", i, i + limit + 1)
    if j < 0:
        return None, i
    return b[i:j], j + 1


def msgid_of(text):
    for line in text.split(b"\r"):
        line = line.lstrip(b"\n")
        if line.startswith(b"\x01MSGID:"):
            return line[7:].strip().decode("latin-1")
    return None


def area_of(text):
    for line in text.split(b"\r"):
        line = line.lstrip(b"\n")
        if line.startswith(b"\x01"):
            continue
        if line.startswith(b"AREA:"):
            return line[5:].strip().decode("latin-1")
        return None
    return None


# ------------------------------------------------------------------ packets

class Packet:
    def __init__(self):
        self.orig = (0, 0, 0, 0)
        self.dest = (0, 0, 0, 0)
        self.messages = []       # dicts: subject, msgid, area, text, after_mark
        self.mid_marks = 0       # end marks with more messages behind them
        self.headers = 1         # packet headers found (more than one: glued packets)
        self.junk = 0            # bytes that are neither a message nor an end mark
        self.truncated = False   # no end mark at the end
        self.error = None


def read_packet(path):
    """A type-2 packet, read on past an end mark that is not at the end."""
    p = Packet()
    with open(path, "rb") as f:
        b = f.read()
    if len(b) < 58:
        p.error = "short (%d bytes)" % len(b)
        p.truncated = True
        return p
    on, dn = struct.unpack_from("<HH", b, 0)
    onet, dnet = struct.unpack_from("<HH", b, 20)
    oz, dz = struct.unpack_from("<HH", b, 34)
    cw = struct.unpack_from("<H", b, 44)[0]
    cwcopy = struct.unpack_from(">H", b, 40)[0]
    op = dp = 0
    if cw == cwcopy and cw & 1:
        oz2, dz2, op, dp = struct.unpack_from("<HHHH", b, 46)
        oz, dz = oz2 or oz, dz2 or dz
    p.orig = (oz, onet, on, op)
    p.dest = (dz, dnet, dn, dp)
    i = 58
    after_mark = False
    while True:
        if i + 2 > len(b):
            p.truncated = True
            break
        t = struct.unpack_from("<H", b, i)[0]
        if t == 0:
            rest = len(b) - i - 2
            if rest == 0:
                break
            # Something behind the end mark: a further message, a further
            # packet header, or rubbish. A downlink's tosser stops here.
            nxt = struct.unpack_from("<H", b, i + 2)[0] if rest >= 2 else None
            if nxt == 2:
                p.mid_marks += 1
                after_mark = True
                i += 2
                continue
            if rest >= 58 and struct.unpack_from("<H", b, i + 2 + 18)[0] == 2:
                p.mid_marks += 1
                p.headers += 1
                after_mark = True
                i += 2 + 58
                continue
            p.junk += rest
            break
        if t != 2 or i + 34 > len(b):
            p.junk += len(b) - i
            p.truncated = True
            break
        j = i + 34
        to, j = cstring(b, j, 36)
        frm, j = cstring(b, j, 36) if to is not None else (None, j)
        subj, j = cstring(b, j, 72) if frm is not None else (None, j)
        k = b.find(b"\0", j) if subj is not None else -1
        if k < 0:
            p.junk += len(b) - i
            p.truncated = True
            break
        text = b[j:k]
        p.messages.append({"subject": subj.decode("latin-1"), "msgid": msgid_of(text),
                           "area": area_of(text), "text": text, "after_mark": after_mark})
        i = k + 1
    return p


# ---------------------------------------------------------------- *.MSG

def read_msg(path):
    """One *.MSG file: dict with subject, attr, text, msgid; None if short."""
    with open(path, "rb") as f:
        b = f.read()
    if len(b) < MSG_HEADER:
        return None
    frm = b[0:36].split(b"\0")[0]
    to = b[36:72].split(b"\0")[0]
    subj = b[72:144].split(b"\0")[0]
    attr = struct.unpack_from("<H", b, 186)[0]
    replyto = struct.unpack_from("<H", b, 184)[0]
    text = b[MSG_HEADER:].split(b"\0")[0]
    return {"from": frm.decode("latin-1"), "to": to.decode("latin-1"),
            "subject": subj.decode("latin-1"), "attr": attr, "replyto": replyto,
            "text": text, "msgid": msgid_of(text), "size": len(b)}


def msg_number(name):
    stem, dot, ext = name.partition(".")
    if ext.lower() != "msg" or not stem.isdigit():
        return None
    return int(stem)


def read_msg_area(directory):
    """(messages, empty files, short files) of a *.MSG directory; 1.MSG, the
    high-water mark of an echo area, is left out of the messages."""
    msgs, empty, short = [], [], []
    if not os.path.isdir(directory):
        return msgs, empty, short
    for name in sorted(os.listdir(directory)):
        n = msg_number(name)
        if n is None:
            continue
        path = os.path.join(directory, name)
        size = os.path.getsize(path)
        if size == 0:
            empty.append(path)
            continue
        m = read_msg(path)
        if m is None:
            short.append(path)
            continue
        if n == 1 and m["subject"] == "High water mark":
            continue
        m["number"] = n
        m["path"] = path
        msgs.append(m)
    return msgs, empty, short


def write_msg(path, frm, to, subj, attr, text, date="01 Jan 24  12:00:00"):
    """A *.MSG file as a BBS writes one."""
    h = frm.encode()[:35].ljust(36, b"\0") + to.encode()[:35].ljust(36, b"\0")
    h += subj.encode()[:71].ljust(72, b"\0") + date.encode()[:19].ljust(20, b"\0")
    # times read, dest node, orig node, cost, orig net, dest net, 4 x date
    # or zone/point words, reply to, attribute, next reply
    h += struct.pack("<6H", 0, 0, 1, 0, 250, 250) + b"\0" * 8
    h += struct.pack("<3H", 0, attr, 0)
    assert len(h) == MSG_HEADER
    with open(path + ".tmp", "wb") as f:
        f.write(h + text + b"\0")
    os.rename(path + ".tmp", path)


# ---------------------------------------------------------------- Hudson

def pstring(b, i, size):
    """Pascal string[size-1] in a field of `size` bytes."""
    n = min(b[i], size - 1)
    return b[i + 1:i + 1 + n]


class Hudson:
    def __init__(self):
        self.messages = []       # dicts: number, board, subject, text, msgid
        self.faults = []         # consistency faults, as text


def read_hudson(directory):
    """The base in `directory` with its consistency checked: index and header
    counts, numbers, boards, text blocks and the MSGINFO counters."""
    hb = Hudson()

    def find(name):
        for entry in os.listdir(directory):
            if entry.lower() == name.lower():
                return os.path.join(directory, entry)
        return None

    def load(name):
        p = find(name)
        if p is None:
            return None
        with open(p, "rb") as f:
            return f.read()

    hdr = load("MSGHDR.BBS")
    txt = load("MSGTXT.BBS")
    idx = load("MSGIDX.BBS")
    info = load("MSGINFO.BBS")
    if hdr is None:
        return hb
    if len(hdr) % HUDSON_HDR:
        hb.faults.append("MSGHDR.BBS size %d is no multiple of %d" % (len(hdr), HUDSON_HDR))
    txt = txt or b""
    if len(txt) % HUDSON_BLOCK:
        hb.faults.append("MSGTXT.BBS size %d is no multiple of %d" % (len(txt), HUDSON_BLOCK))
    nhdr = len(hdr) // HUDSON_HDR
    if idx is not None and len(idx) // 3 != nhdr:
        hb.faults.append("MSGIDX.BBS has %d records, MSGHDR.BBS %d" % (len(idx) // 3, nhdr))
    nblocks = len(txt) // HUDSON_BLOCK
    numbers = {}
    live = 0
    per_board = [0] * 201
    low = high = None
    for r in range(nhdr):
        o = r * HUDSON_HDR
        (num, _prev, _next, _read, start, count) = struct.unpack_from("<6H", hdr, o)
        attr = hdr[o + 24]
        board = hdr[o + 26]
        subj = pstring(hdr, o + 114, 73)
        if idx is not None and r < len(idx) // 3:
            inum, iboard = struct.unpack_from("<HB", idx, r * 3)
            if attr & 1:
                if inum not in (num, 0xFFFF):
                    hb.faults.append("index record %d: number %d, header %d" % (r, inum, num))
            elif inum != num or iboard != board:
                hb.faults.append("index record %d: %d/%d, header %d/%d" % (r, inum, iboard, num, board))
        if attr & 1:
            continue  # deleted
        live += 1
        if 1 <= board <= 200:
            per_board[board] += 1
        low = num if low is None else min(low, num)
        high = num if high is None else max(high, num)
        if num in numbers:
            hb.faults.append("message number %d twice (records %d and %d)" % (num, numbers[num], r))
        numbers[num] = r
        if start + count > nblocks:
            hb.faults.append("message %d: blocks %d+%d beyond MSGTXT.BBS (%d)" % (num, start, count, nblocks))
            text = b""
        else:
            text = b"".join(pstring(txt, (start + k) * HUDSON_BLOCK, HUDSON_BLOCK) for k in range(count))
        hb.messages.append({"number": num, "board": board, "subject": subj.decode("latin-1"),
                            "text": text, "msgid": msgid_of(text)})
    if info is not None and len(info) >= 6:
        ilow, ihigh, itotal = struct.unpack_from("<3H", info, 0)
        if itotal != live:
            hb.faults.append("MSGINFO.BBS total %d, live headers %d" % (itotal, live))
        if live and ihigh < (high or 0):
            hb.faults.append("MSGINFO.BBS high %d below highest number %d" % (ihigh, high))
        for bd in range(1, 201):
            if 6 + bd * 2 <= len(info):
                n = struct.unpack_from("<H", info, 6 + (bd - 1) * 2)[0]
                if n != per_board[bd]:
                    hb.faults.append("MSGINFO.BBS board %d count %d, headers %d" % (bd, n, per_board[bd]))
    elif live:
        hb.faults.append("MSGINFO.BBS missing")
    return hb
