#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The packets, *.MSG files and texts are written here from their layouts; the
Hudson, Spitfire and Synchronet bases are the ones the built program leaves
after tossing the same packets (give its path: seeds.py build/velmaris).
Run it again after a format change and check the result in; keep it small.
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SEP = b"\n@@@@\n"


def header(orig=(2, 250, 2, 0), dest=(2, 250, 1, 0), pwd=b""):
    """A type 2+ packet header, 58 bytes."""
    h = struct.pack("<10H", orig[2], dest[2], 1993, 2, 5, 14, 7, 59, 0, 2)
    h += struct.pack("<2H", orig[1], dest[1])
    h += bytes([0xFE, 0]) + pwd.ljust(8, b"\0")[:8]
    h += struct.pack("<4H", orig[0], dest[0], 0, 0x0100) + b"\0\0"
    h += struct.pack("<5H", 1, orig[0], dest[0], orig[3], dest[3]) + b"\0" * 4
    return h


def packed(text, to=b"All", frm=b"Joe Sender", subj=b"Subject", orig=(250, 2), dest=(250, 1),
           attr=0, date=b"05 Mar 93  14:07:59"):
    m = struct.pack("<7H", 2, orig[1], dest[1], orig[0], dest[0], attr, 0)
    for s in (date, to, frm, subj, text):
        m += s + b"\0"
    return m


def echo(area, body=b"Hello there\r", seen=b"SEEN-BY: 250/2 3 251/10\r", path=b"\x01PATH: 250/2\r"):
    return (b"AREA:" + area + b"\r\x01MSGID: 2:250/2 1234abcd\r" + body +
            b"--- test\r * Origin: far away (2:250/2)\r" + seen + path)


NETMAIL = b"\x01INTL 2:250/1 2:250/2\r\x01FMPT 3\r\x01MSGID: 2:250/2.3 5678\rNetmail body\r"


def packets():
    all_areas = header()
    for a in (b"TEST.ECHO", b"TEST.HUD", b"SF.ECHO", b"SYNC.ECHO"):
        all_areas += packed(echo(a))
    all_areas += packed(NETMAIL, to=b"Test Sysop", attr=0x0001) + b"\0\0"
    zones = header() + packed(echo(
        b"TEST.ECHO", body=b"Line one\r\rLine three\r",
        seen=b"SEEN-BY: 250/2 3 4 251/1\rSEEN-BY: 1:100/5 3:7/8\r\x01ALLSEEN: 1:100/5 2:250/2.1\r",
        path=b"\x01PATH: 251/1 250/2\r\x01PATH: 250/2\r")) + b"\0\0"
    transit = header() + packed(b"\x01INTL 2:250/9 2:250/2\rFor elsewhere\r", to=b"Far User",
                                dest=(250, 9), attr=0x0002 | 0x0010 | 0x0080, subj=b"FILE.ZIP")
    transit += packed(echo(b"UNKNOWN.AREA")) + packed(echo(b"TEST.ECHO")) + b"\0\0"
    secured = header(pwd=b"SECRET") + packed(echo(b"TEST.HUD")) + b"\0\0"
    return {"all": all_areas, "zones": zones, "transit": transit, "secured": secured,
            "empty": header() + b"\0\0"}


def msgfile(frm, to, subj, text, attr=0, dest=(2, 250, 1, 0), orig=(2, 250, 2, 0)):
    """A *.MSG file: 190-byte header and the text."""
    h = frm.ljust(36, b"\0") + to.ljust(36, b"\0") + subj.ljust(72, b"\0")
    h += b"05 Mar 93  14:07:59".ljust(20, b"\0")
    h += struct.pack("<13H", 0, dest[2], orig[2], 0, orig[1], dest[1], dest[0], orig[0], dest[3],
                     orig[3], 0, attr, 0)
    return h + text + b"\0"


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


CONFIG = """SYSOP Test Sysop
ADDRESS 2:250/1
AKA 1:100/5
ADDRESS 2:250/1.7 100
SYSTEM Seed system
MAILDIR netmail
INBOUND in
OUTBOUND out
BADMSG bad
DUPES dupes
UNKNOWN unknown
SIGDIR sigs
AREAFILE AREAS.BBS
LOGFILE VELMARIS.LOG
LOGTYPE BINK
LOGLEVEL 3
ECHOSTAT ECHOSTAT.TXT
MSGDIR hudson
NETBOARD 1
SFMSGDIR sf
SFNETBOARD 1
SECURE
KILLSENT
ADDTOSEEN 250/9
PKTPWD 2:250/2 SECRET
ROUTE CRASH 2:250/3 2:*
NOROUTE 2:250/4
HOLD 2:250/2
ARCDEF ZIP zip -j -q
USE ZIP 2:250/2
FORWARD John Doe @1:5/6 [a, b  c ,d]
PurgeInfo
 GroupDef X 1
 TEST.HUD 100 30
 5 100 30
End
MAXMSGS 100
PKTSIZE 250
RETEAR USE Velmaris
"""


def bases(velmaris):
    """Hudson, Spitfire and Synchronet bases as the program leaves them."""
    root = tempfile.mkdtemp(prefix="velmaris-seeds-")
    try:
        for d in ("in", "out", "netmail", "echo/test", "hudson", "sf", "sbbs/ctrl",
                  "sbbs/data/subs/general", "sbbs/indx/subs"):
            os.makedirs(os.path.join(root, d))
        with open(os.path.join(root, "Velmaris.Cfg"), "w") as f:
            f.write("SYSOP Test Sysop\nADDRESS 2:250/1\nMAILDIR %s/netmail\nINBOUND %s/in\n"
                    "OUTBOUND %s/out\nMSGDIR %s/hudson\nNETBOARD 1\nSFMSGDIR %s/sf\n"
                    "SFNETBOARD 1\nSYNCDIR %s/sbbs\n" % ((root,) * 6))
        with open(os.path.join(root, "AREAS.BBS"), "w") as f:
            f.write("Seed system\n%s/echo/test TEST.ECHO 2:250/2\n3 TEST.HUD 2:250/2\n"
                    "!5 SF.ECHO 2:250/2\n%%general SYNC.ECHO 2:250/2\n" % root)
        with open(os.path.join(root, "sbbs/ctrl/MAIN.CFG"), "wb") as f:
            f.write(b"l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n0\r\n..\\\r\n..\\\r\n..\\\r\n-\r\n"
                    b"Subj: %s\r\nFrom: %s\r\nDate: %s\r\n")
        pkt = header()
        for i in range(3):
            for a in (b"TEST.HUD", b"SF.ECHO", b"SYNC.ECHO"):
                pkt += packed(echo(a, body=b"Message %d\r" % i), subj=b"Re: thread" if i else b"thread")
        pkt += packed(NETMAIL, to=b"Test Sysop") + b"\0\0"
        with open(os.path.join(root, "in/00000001.PKT"), "wb") as f:
            f.write(pkt)
        subprocess.run([velmaris, "-ET"], cwd=root, stdout=subprocess.DEVNULL, check=True)

        def read(rel):
            p = os.path.join(root, rel)
            return open(p, "rb").read() if os.path.exists(p) else b""

        hud = [read("hudson/" + n) for n in
               ("MSGHDR.BBS", "MSGTXT.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGINFO.BBS")]
        lastread = bytes(400)
        users = bytes(158 * 2)
        # job byte: 0 scan, 1 -L, 2 -P, 3 -PO, 4 -I, 5 -R, 6 toss
        for job in range(7):
            write("hudson", "base-job%d" % job, bytes([job]) + SEP.join(hud + [lastread, users]))
        sf = [read("sf/SFMSG%02d.%s" % (b, e)) for b in (5, 1) for e in ("IDX", "PTR", "DAT")]
        write("spitfire", "scan", b"\0" + SEP.join(sf))
        write("spitfire", "toss", b"\1" + SEP.join(sf))
        sub = "sbbs/data/subs/general/"
        msgs = sorted(n for n in os.listdir(os.path.join(root, sub)) if n.endswith(".MSG"))
        bbsmsg = (b"Subj: First\r\nFrom: Bbs User\r\nDate: Thu Jan 01 1993 10:00 am\r\n\r\n"
                  b"Line one\r\nLine two\r\n")
        ixt = read("sbbs/indx/subs/GENERAL.IXT")
        ixt += b"00000001 2B000010 Bbs User\r\n2B000010 All\r\nFirst\r\n"
        ixt += b"00000002 2B000030 Bbs User\r\n2B000030 Sysop\r\nNE:Netmail\r\n"
        sync = [read("sbbs/ctrl/MAIN.CFG"), ixt, struct.pack("<I", 0x2B000000), bbsmsg,
                read(sub + msgs[0]) if msgs else bbsmsg]
        write("sync", "scan", b"\0" + SEP.join(sync))
        write("sync", "toss", b"\1" + SEP.join(sync))
    finally:
        shutil.rmtree(root)


def jam(velmaris):
    """A JAM base as the program leaves it: echomail with reply links, netmail."""
    root = tempfile.mkdtemp(prefix="velmaris-seeds-")
    try:
        for d in ("in", "out", "netmail", "jam"):
            os.makedirs(os.path.join(root, d))
        with open(os.path.join(root, "Velmaris.Cfg"), "w") as f:
            f.write("SYSOP Test Sysop\nADDRESS 2:250/1\nMAILDIR %s/netmail\nINBOUND %s/in\n"
                    "OUTBOUND %s/out\nJAMNETMAIL %s/jam/echo\n" % ((root,) * 4))
        with open(os.path.join(root, "AREAS.BBS"), "w") as f:
            f.write("Seed system\n=%s/jam/echo JAM.ECHO 2:250/2\n" % root)
        pkt = header()
        for i in range(3):
            reply = b"\x01REPLY: 2:250/2 0000000%d\r" % i if i else b""
            body = b"\x01MSGID: 2:250/2 0000000%d\r" % (i + 1) + reply + b"\x01PID: Seed 1\rMessage %d\r" % i
            pkt += packed(b"AREA:JAM.ECHO\r" + body + b"--- test\r * Origin: far away (2:250/2)\r"
                          b"SEEN-BY: 250/2 3\r\x01PATH: 250/2\r", subj=b"Re: thread" if i else b"thread")
        pkt += packed(NETMAIL, to=b"Test Sysop") + b"\0\0"
        with open(os.path.join(root, "in/00000001.PKT"), "wb") as f:
            f.write(pkt)
        subprocess.run([velmaris, "-ET", "-NT"], cwd=root, stdout=subprocess.DEVNULL, check=True)
        files = []
        for ext in (".jhr", ".jdt", ".jdx", ".jlr"):
            with open(os.path.join(root, "jam/echo" + ext), "rb") as f:
                files.append(f.read())
        write("jam", "read", b"\1" + SEP.join(files))
        write("jam", "toss", b"\0" + SEP.join(files))
        write("jam", "empty", b"\0")
        # Scanned, purged and packed as tossed, and a base whose numbers start at 0.
        write("jam", "maint", b"\xe1" + SEP.join(files))
        zero = bytearray(files[0][:1024])
        zero[20:24] = b"\0\0\0\0"
        write("jam", "zero", b"\xe1" + SEP.join([bytes(zero), b"", b"", b""]))
    finally:
        shutil.rmtree(root)


def bundles():
    """Bundles of packets: ZIP written here, LHA, ARJ and ARC by their tools when installed."""
    pkts = packets()
    z = io.BytesIO()
    with zipfile.ZipFile(z, "w") as f:
        f.writestr(zipfile.ZipInfo("0000ABCD.PKT", (1993, 3, 5, 14, 7, 58)), pkts["all"])
        info = zipfile.ZipInfo("0000ABCE.PKT", (1993, 3, 5, 14, 7, 58))
        info.compress_type = zipfile.ZIP_DEFLATED
        f.writestr(info, pkts["zones"])
    write("unpack", "zip-day", b"\0" + z.getvalue())
    write("unpack", "zip-run", b"\x08" + z.getvalue())
    z = io.BytesIO()
    with zipfile.ZipFile(z, "w") as f:
        f.writestr("../0000ABCF.PKT", pkts["transit"])
        f.writestr("README.TXT", b"not a packet")
        f.writestr("SUB/0000ABD0.PKT", pkts["empty"])
    write("unpack", "zip-hostile", b"\x07" + z.getvalue())
    tmp = tempfile.mkdtemp(prefix="velmaris-seeds-")
    try:
        with open(os.path.join(tmp, "0000ABCD.PKT"), "wb") as f:
            f.write(pkts["all"])
        for tool, cmd, out, byte in (("jlha", ["jlha", "a", "b.lzh", "0000ABCD.PKT"], "b.lzh", 1),
                                     ("arj", ["arj", "a", "-y", "b.arj", "0000ABCD.PKT"], "b.arj", 2),
                                     ("arc", ["arc", "a", "b.arc", "0000ABCD.PKT"], "b.arc", 3)):
            if shutil.which(tool):
                subprocess.run(cmd, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                p = os.path.join(tmp, out)
                if os.path.exists(p):
                    write("unpack", tool, bytes([byte]) + open(p, "rb").read())
    finally:
        shutil.rmtree(tmp)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: seeds.py path/to/velmaris")
    shutil.rmtree(CORPUS, ignore_errors=True)
    for name, p in packets().items():
        write("pkt", name, p)
        write("view", name, p)
        write("toss", name, bytes([0x21 if name == "secured" else 0x3E]) + p)
    write("toss", "plain", b"\0" + packets()["all"])

    for i, text in enumerate([
            echo(b"TEST.ECHO"),
            b"\x01AREA:OTHER\r" + echo(b"TEST.ECHO", seen=b"SEEN-BY: 1:100/5 6 2:250/2\rSEEN-BY: 3 4\r"),
            NETMAIL,
            b"AREA:X\r\x01ALLSEEN: 1:1/1.1 2:2/2\r--- \r * Origin: (1:1/1)\rSEEN-BY: 1/1\r"]):
        write("seenby", "text%d" % i, bytes([i]) + text)

    # The tail scanner: its first byte is ALLSEEN (bit 0) and a CRC split.
    for i, text in enumerate([
            b"\0body\r * Origin: here (1:2/3)\rSEEN-BY: 1/1\r\x01PATH: 2/3\r",
            b"\x01q\rSEEN-BY: 9/9\r * Origin: a\rx\r * ORIGIN: b\rseen-by: 1/1\r\x01ALLSEEN: 1:1/1\r",
            b"\x10\r * Origin: x\n\x01SEEN-BY: 1/1\r\n\x01path: 2/3",
            b"\x21a\r\x01ALLSEEN: 1:1/1\r\x01SEEN-BY: 1/1\r\x01PATH: 1/1\r\x01PATH: 2/2"]):
        write("tail", "text%d" % i, text)

    net = msgfile(b"Joe Sender", b"Far User", b"Hello", b"\x01INTL 2:250/9 2:250/1\rBody\r",
                  attr=0x0100 | 0x0002, dest=(2, 250, 9, 0), orig=(2, 250, 1, 0))
    attach = msgfile(b"Test Sysop", b"Far User", b"out/FILE.TXT", b"Attached\r",
                     attr=0x0100 | 0x0010, dest=(2, 250, 2, 0), orig=(2, 250, 1, 0))
    local = msgfile(b"Test Sysop", b"All", b"Local echo", b"Local text\r", attr=0x0100)
    hwm = msgfile(b"", b"", b"", b"", attr=0x0109)
    write("msgfile", "net", b"\0" + net + SEP + local + SEP + hwm)
    write("msgfile", "attach", b"\x20" + attach + SEP + local)
    write("msgfile", "received", b"\x10" + msgfile(b"Far User", b"Test Sysop", b"For us",
                                                   NETMAIL, attr=0x0001) + SEP + local)

    write("config", "system", CONFIG.encode())
    write("config", "minimal", b"SYSOP Test Sysop\nADDRESS 2:250/1\nMAILDIR netmail\n"
          b"INBOUND in\nOUTBOUND out\n")
    with open(os.path.join(HERE, "..", "demo", "Velmaris.Cfg"), "rb") as f:
        write("config", "demo", f.read())

    write("areafile", "system", b"Fuzz system\necho/test TEST.ECHO 2:250/2 3\n"
          b"3 TEST.HUD 2:250/2 3\n!5 SF.ECHO 2:250/2 1:100/5\n%general SYNC.ECHO 2:250/2\n"
          b"P PASS.THRU 2:250/2 3 .4\n")
    with open(os.path.join(HERE, "..", "demo", "AREAS.BBS"), "rb") as f:
        write("areafile", "demo", f.read())

    write("route", "routes", b"ROUTE 1:234/5 1:234/ALL\nROUTE Hold 2:250/2 ALL\n"
          b"NOROUTE 2:250/3\nROUTE crash 2:250/5 7 8.1\nROUTE 5 ALL\n"
          b"PKTPWD 2:250/2 SECRET\nPKTPWD 1:100/5 toolongpassword\n")
    write("route", "archivers", b"ARCDEF ZIP zip -j -q   \nARCDEF ARJ arj a -e\n"
          b"USE ARJ 1:234/7\nUSE ZIP ALL\nCRASH 2:250/2\nDIRECT 2:250/*\nIMMEDIATE 1:*\n"
          b"NORMAL 2:250/2.1\n")

    for i, d in enumerate([b"05 Mar 93  14:07:59", b"Fri 5 Mar 93 14:07", b"31 Dec 69  23:59:59",
                           b"1 Jan 70 00:00:00", b"29 Feb 2000 12:00:00", b"Mar"]):
        write("date", "date%d" % i, d)

    bundles()
    bases(os.path.abspath(sys.argv[1]))
    jam(os.path.abspath(sys.argv[1]))


if __name__ == "__main__":
    main()
