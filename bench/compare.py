#!/usr/bin/env python3
"""compare.py - Velmaris against crashmail and against the file system.

    bench/compare.py            (settings from the environment, below)

Tosses the same echomail (bench/gen: 20 areas, bodies of about 1 KB, the
sending hub and 2:250/3 already in every SEEN-BY, so every message is stored)
with velmaris -ET and with crashmail TOSS, the two taking turns run by run in
one session, for each case below and each size; then prints the median times,
their ratios, system calls per message (strace -c -f on a run of its own, not
timed) and peak memory (max RSS of /usr/bin/time -v). Cases:

  dupes      *.MSG areas, duplicate checking on (crashmail: DUPEMODE BAD)
  nodupes    *.MSG areas, duplicate checking off (crashmail: DUPEMODE IGNORE)
  tags       dupes, but the tags differ in their first 8 characters
             (AREA01.GEN ..), so each area has a signature file of its own
  again-drop a second toss of the first half of the messages (at most
             50,000), every one a duplicate, dropped (velmaris: SIGDIR without DUPES; crashmail:
             DUPEMODE KILL); the first toss is not timed
  again-copy the same with each duplicate copied to DUPES (crashmail: to its
             BAD area, DUPEMODE BAD)
  forward    dupes, and one more link 2:250/4 that has not seen the mail, so
             every message is also packed for it
  hudson     nodupes into boards 1-20 of a Hudson base, at most 10,000
             messages (its 16 MB of text blocks hold about 13,000 of these);
             crashmail into JAM areas
  jam        velmaris JAM areas (the area file's "=" form) against crashmail
             JAM, at most 10,000 messages like hudson (left out for a
             velmaris that has no JAM areas)

and the floor, a C program (bench/floor.c) given the bytes velmaris wrote in
the dupes case: creating the same files (open O_EXCL, write, close), and
appending the first 10,000 of them to one file (one write each).

Settings: SIZES (messages, "10000 100000 300000"), RUNS (3), RUNS_LARGE (runs
at 300,000 and more, default RUNS), CASES (all of the above), CASES_LARGE
(the cases run at 300,000 and more, default CASES), STRACE_N (size
of the strace runs, 10000; 0 = none), PROGRAMS ("velmaris crashmail"),
DATA (/tmp/velmaris-compare-data: the packets, made once per size), WORK
(/tmp/velmaris-compare-work), VELMARIS (a velmaris to use; default: a release
build in BUILD, default build-bench), PERF=1 (also perf record -g the dupes
case at PERF_N messages, 100000, and print the top of the profile), OUT (a file
the tables are also written to), KEEPDATA=1 (keep DATA afterwards), STOP_AT
(HH:MM UTC: no run, strace or perf begun after it; the tables of what ran),
FIRST_PROFILE=1 (the strace and perf runs before the timed ones).
Needs python3, /usr/bin/time, cc; crashmail, strace and perf where their
parts are wanted (each is left out with a note when missing).
"""
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ALLCASES = ["dupes", "nodupes", "tags", "again-drop", "again-copy", "forward", "hudson", "jam"]
HUDSON_MAX = 10000
AGAIN_MAX = 50000
AREAS = 20
MSGS_PER_PKT = 500
MSG_SMALL = 512  # smaller *.MSG files (high-water marks) hold none of these messages


def env(name, default):
    v = os.environ.get(name, "")
    return v if v != "" else default


SIZES = [int(x) for x in env("SIZES", "10000 100000 300000").split()]
RUNS = int(env("RUNS", "3"))
RUNS_LARGE = int(env("RUNS_LARGE", str(RUNS)))
CASES = env("CASES", " ".join(ALLCASES)).split()
CASES_LARGE = env("CASES_LARGE", "").split()
STOP_AT = env("STOP_AT", "")
FIRST_PROFILE = env("FIRST_PROFILE", "0") == "1"
STRACE_N = int(env("STRACE_N", "10000"))
PROGRAMS = env("PROGRAMS", "velmaris crashmail").split()
DATA = env("DATA", "/tmp/velmaris-compare-data")
WORK = env("WORK", "/tmp/velmaris-compare-work")
PERF = env("PERF", "0") == "1"
PERF_N = int(env("PERF_N", "100000"))
OUT = env("OUT", "")
BUILD = env("BUILD", os.path.join(REPO, "build-bench"))

outlines = []


def say(text=""):
    print(text, flush=True)


def report(text=""):
    say(text)
    outlines.append(text)


def have(prog):
    return shutil.which(prog) is not None


# ---------------------------------------------------------------- the input


def dataset(kind, n):
    """Packets of n echomail, kind 'gen' (GEN.AREA01..) or 'tags' (AREA01.GEN..)."""
    d = os.path.join(DATA, "%s-%d" % (kind, n))
    packets = max(1, n // MSGS_PER_PKT)
    msgs = n // packets
    if packets * msgs != n:
        sys.exit("compare: %d messages do not make whole packets of %d" % (n, MSGS_PER_PKT))
    if os.path.isdir(d) and len([f for f in os.listdir(d) if f.lower().endswith(".pkt")]) == packets:
        return d
    shutil.rmtree(d, ignore_errors=True)
    e = dict(os.environ, AREAS=str(AREAS), BODY="1024")
    e.pop("AREAFMT", None)
    if kind == "tags":
        e["AREAFMT"] = "AREA%02d.GEN"
    subprocess.run([os.path.join(HERE, "gen"), d, str(packets), str(msgs)], env=e, check=True,
                   stdout=subprocess.DEVNULL)
    return d


def tags(kind):
    form = "AREA%02d.GEN" if kind == "tags" else "GEN.AREA%02d"
    return [form % (i + 1) for i in range(AREAS)]


# ------------------------------------------------------------- the programs


class Case:
    """What one case tosses: data set kind, count, and the first toss if any."""

    def __init__(self, name, n):
        self.name = name
        self.kind = "tags" if name == "tags" else "gen"
        self.n = n
        if name in ("hudson", "jam"):
            self.n = min(n, HUDSON_MAX)
        if name.startswith("again"):
            # the copies go into one *.MSG directory, which numbers 65,535
            self.n = min(n // 2, AGAIN_MAX)
        self.first = name.startswith("again")  # the same packets tossed once before
        self.dupes = name not in ("nodupes", "hudson", "jam")
        self.links = ["2:250/2", "2:250/3"] + (["2:250/4"] if name == "forward" else [])


def velmaris_jam_supported():
    # a build from before JAM areas has no JAMNETMAIL keyword
    with open(VELBIN, "rb") as f:
        return b"JAMNETMAIL" in f.read()


def velmaris_setup(case, w):
    for d in ("in", "out", "netmail", "bad", "echo", "hudson", "dupes", "sigs"):
        os.makedirs(os.path.join(w, d), exist_ok=True)
    cfg = ["SYSOP Bench Sysop", "ADDRESS 2:250/1", "MAILDIR %s/netmail" % w,
           "INBOUND %s/in" % w, "OUTBOUND %s/out" % w, "BADMSG %s/bad" % w,
           "LOGFILE %s/VELMARIS.LOG" % w, "LOGLEVEL 3"]
    if case.name == "hudson":
        cfg.append("MSGDIR %s/hudson" % w)
    if case.dupes:
        if case.name != "again-drop":
            cfg.append("DUPES %s/dupes" % w)
        cfg.append("SIGDIR %s/sigs" % w)
        if case.first:
            # every signature of the first toss stays known (one file for all areas)
            cfg.append("SIGKEEP %d" % max(2000, case.n + 10))
    with open(os.path.join(w, "Velmaris.Cfg"), "w") as f:
        f.write("\n".join(cfg) + "\n")
    lines = ["Velmaris bench"]
    for i, t in enumerate(tags(case.kind)):
        if case.name == "hudson":
            where = str(i + 1)
        elif case.name == "jam":
            os.makedirs("%s/jam/area%02d" % (w, i + 1), exist_ok=True)
            where = "=%s/jam/area%02d/base" % (w, i + 1)
        else:
            where = "%s/echo/area%02d" % (w, i + 1)
        lines.append("%s %s %s" % (where, t, " ".join(case.links)))
    with open(os.path.join(w, "AREAS.BBS"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return ["velmaris", "-ET"]


def velmaris_count(case, w):
    """(messages stored or copied as the case means them, what else happened)."""
    if case.name == "hudson":
        hdr = [f for f in os.listdir(os.path.join(w, "hudson")) if f.lower() == "msghdr.bbs"]
        stored = os.path.getsize(os.path.join(w, "hudson", hdr[0])) // 187 if hdr else 0
    elif case.name == "jam":
        stored = 0
        for d in os.listdir(os.path.join(w, "jam")):
            for f in os.listdir(os.path.join(w, "jam", d)):
                if f.lower().endswith(".jdx"):  # an index record of 8 bytes a message
                    stored += os.path.getsize(os.path.join(w, "jam", d, f)) // 8
    elif case.name == "again-copy":
        stored = msgfiles(os.path.join(w, "dupes"))
    elif case.name == "again-drop":
        stored = 0
    else:
        stored = sum(msgfiles(os.path.join(w, "echo", d)) for d in os.listdir(os.path.join(w, "echo")))
    bad = msgfiles(os.path.join(w, "bad"))
    note = "bad %d" % bad
    if case.name == "forward":
        out = os.path.join(w, "out", "00FA0004.OUT")
        note += ", packed %d bytes" % (os.path.getsize(out) if os.path.exists(out) else 0)
    return stored, note


def crashmail_setup(case, w):
    for d in ("inb", "outb", "pkt", "tmp", "msg"):
        os.makedirs(os.path.join(w, d), exist_ok=True)
    base = "JAM" if case.name in ("hudson", "jam") else "MSG"
    mode = "BAD"
    if not case.dupes:
        mode = "IGNORE"
    elif case.name == "again-drop":
        mode = "KILL"

    def basepath(d):
        os.makedirs(d, exist_ok=True)
        return os.path.join(d, "base") if base == "JAM" else d

    p = ['SYSOP "Bench Sysop"', 'LOGFILE "%s/cm.log"' % w, "LOGLEVEL 3",
         'DUPEFILE "%s/cm.dupes" 1000000' % w, "DUPEMODE " + mode, "LOOPMODE LOG",
         "MAXPKTSIZE 512", "MAXBUNDLESIZE 2048", "DEFAULTZONE 2",
         'INBOUND "%s/inb"' % w, 'OUTBOUND "%s/outb"' % w, 'TEMPDIR "%s/tmp"' % w,
         'CREATEPKTDIR "%s/tmp"' % w, 'PACKETDIR "%s/pkt"' % w, 'STATSFILE "%s/cm.stats"' % w,
         "CHECKSEENBY", "AKA 2:250/1", 'DOMAIN "fidonet"']
    for link in case.links:
        p.append('NODE %s "" "" PACKNETMAIL' % link)
    p.append('ROUTE "*:*/*.*" "*:*/*.*" 2:250/1')
    p.append('NETMAIL "NETMAIL" 2:250/1 %s "%s"' % (base, basepath(os.path.join(w, "msg", "netmail"))))
    p.append('AREA "BAD" 2:250/1 %s "%s"' % (base, basepath(os.path.join(w, "msg", "bad"))))
    for t in tags(case.kind):
        p.append('AREA "%s" 2:250/1 %s "%s"' % (t, base, basepath(os.path.join(w, "msg", t.lower()))))
        p.append("EXPORT " + " ".join(case.links))
    with open(os.path.join(w, "crashmail.prefs"), "w") as f:
        f.write("\n".join(p) + "\n")
    return ["crashmail", "SETTINGS", os.path.join(w, "crashmail.prefs"), "TOSS"]


def crashmail_count(case, w):
    def count(d):
        if case.name in ("hudson", "jam"):
            jdx = os.path.join(d, "base.jdx")
            return os.path.getsize(jdx) // 8 if os.path.exists(jdx) else 0
        return msgfiles(d)

    if case.name == "again-copy":
        stored = count(os.path.join(w, "msg", "bad"))
        bad = 0
    elif case.name == "again-drop":
        stored = 0
        bad = count(os.path.join(w, "msg", "bad"))
    else:
        stored = sum(count(os.path.join(w, "msg", t.lower())) for t in tags(case.kind))
        bad = count(os.path.join(w, "msg", "bad"))
    left = len(os.listdir(os.path.join(w, "inb")))
    note = "bad %d, left in inbound %d" % (bad, left)
    if case.name == "forward":
        note += ", packed %d bytes" % sum(os.path.getsize(os.path.join(w, "pkt", f))
                                          for f in os.listdir(os.path.join(w, "pkt")))
    return stored, note


def msgfiles(d):
    if not os.path.isdir(d):
        return 0
    n = 0
    with os.scandir(d) as it:
        for e in it:
            if e.name.lower().endswith(".msg") and e.stat().st_size > MSG_SMALL:
                n += 1
    return n


PROGS = {
    "velmaris": (velmaris_setup, velmaris_count, "in"),
    "crashmail": (crashmail_setup, crashmail_count, "inb"),
}


def expected(case):
    """What the count of the case must be."""
    return 0 if case.name == "again-drop" else case.n


# ------------------------------------------------------------------ running


def fill_inbound(src, dst):
    for f in sorted(os.listdir(src)):
        shutil.copyfile(os.path.join(src, f), os.path.join(dst, f))


def run_toss(prog, case, w, wrap):
    """Sets up a fresh system in w and tosses; `wrap` is what runs the program
    (the timed toss, strace or perf). Returns (seconds, rc)."""
    setup, _, inb = PROGS[prog]
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    cmd = setup(case, w)
    if cmd[0] == "velmaris":
        cmd[0] = VELBIN
    data = dataset(case.kind, case.n)
    if case.first:
        fill_inbound(data, os.path.join(w, inb))
        subprocess.run(cmd, cwd=w, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # what the first toss stored is not counted again
        if prog == "velmaris":
            shutil.rmtree(os.path.join(w, "dupes"))
            os.makedirs(os.path.join(w, "dupes"))
        else:
            shutil.rmtree(os.path.join(w, "msg", "bad"))
            os.makedirs(os.path.join(w, "msg", "bad"))
    fill_inbound(data, os.path.join(w, inb))
    subprocess.run(["sync"])
    t0 = time.monotonic()
    with open(os.path.join(w, "console.txt"), "w") as con:
        rc = subprocess.run(wrap(cmd, w), cwd=w, stdin=subprocess.DEVNULL, stdout=con,
                            stderr=subprocess.STDOUT).returncode
    return time.monotonic() - t0, rc


def timev(cmd, w):
    return ["/usr/bin/time", "-v", "-o", os.path.join(w, "time.txt")] + cmd


def maxrss_kb(w):
    with open(os.path.join(w, "time.txt")) as f:
        for line in f:
            if "Maximum resident" in line:
                return int(line.split()[-1])
    return 0


def cputime(w):
    u = s = 0.0
    with open(os.path.join(w, "time.txt")) as f:
        for line in f:
            if "User time" in line:
                u = float(line.split()[-1])
            elif "System time" in line:
                s = float(line.split()[-1])
    return u, s


def timed_sync():
    t0 = time.monotonic()
    subprocess.run(["sync"])
    return time.monotonic() - t0


# results[(size, case, prog)] = list of dicts
results = {}
floors = {}    # (size, "files"|"append") -> list of seconds
calls = {}     # (case, prog) -> (calls per message, top calls)
problems = []
notes = []


def one(size, case, prog, r):
    w = os.path.join(WORK, prog)
    el, rc = run_toss(prog, case, w, timev)
    sy = timed_sync()
    stored, note = PROGS[prog][1](case, w)
    rss = maxrss_kb(w)
    u, s = cputime(w)
    # A message of this input taken for a duplicate: two different messages
    # whose 32-bit signatures are equal (none of the input is a real copy).
    taken = 0
    if prog == "velmaris" and case.dupes and not case.first:
        taken = msgfiles(os.path.join(w, "dupes"))
        if taken:
            note += ", %d taken for a duplicate (copied to DUPES)" % taken
            notes.append("%s %s %d run %d: %d message%s taken for a duplicate (a signature"
                         " equal to that of another message)"
                         % (prog, case.name, size, r, taken, "" if taken == 1 else "s"))
    ok = stored + taken == expected(case) and rc == 0
    if not ok:
        problems.append("%s %s %d run %d: exit %d, %d stored (want %d)"
                        % (prog, case.name, size, r, rc, stored, expected(case)))
    say("  %-9s %-10s %7d run %d: %7.2f s (user %.2f sys %.2f), then sync %.2f s, max RSS %.1f MB,"
        " exit %d, stored %d%s, %s"
        % (prog, case.name, case.n, r, el, u, s, sy, rss / 1024, rc, stored,
           "" if ok else " (WANT %d)" % expected(case), note))
    results.setdefault((size, case.name, prog), []).append(
        {"s": el, "sync": sy, "rss": rss, "ok": ok, "taken": taken})
    return w


def pack_of(w, limit=None):
    """The files velmaris stored, in the order they came (message number, then
    area), as a pack for the floor."""
    echo = os.path.join(w, "echo")
    files = []
    for d in sorted(os.listdir(echo)):
        for f in os.listdir(os.path.join(echo, d)):
            m = re.match(r"^(\d+)\.msg$", f, re.I)
            p = os.path.join(echo, d, f)
            if m and os.path.getsize(p) > MSG_SMALL:
                files.append((int(m.group(1)), d, f, p))
    files.sort()
    if limit:
        files = files[:limit]
    out = os.path.join(WORK, "floor-%d.pack" % (limit or 0))
    with open(out, "wb") as o:
        for _, d, f, p in files:
            with open(p, "rb") as i:
                b = i.read()
            o.write(struct.pack("<H", len(d)) + d.encode() + struct.pack("<H", len(f)) + f.encode()
                    + struct.pack("<I", len(b)) + b)
    return out, len(files)


def floor_run(size, w, hudn):
    """The floor after a velmaris dupes run whose system is still in w."""
    for what, limit in (("files", None), ("append", hudn)):
        pack, nfiles = pack_of(w, limit)
        dst = os.path.join(WORK, "floor-out")
        shutil.rmtree(dst, ignore_errors=True)
        subprocess.run(["sync"])
        target = dst if what == "files" else dst + ".append"
        if what == "append" and os.path.exists(target):
            os.remove(target)
        out = subprocess.run([FLOORBIN, what, pack, target], capture_output=True, text=True)
        sy = timed_sync()
        m = re.search(r"seconds ([0-9.]+)", out.stdout)
        if out.returncode != 0 or not m:
            problems.append("floor %s: %s" % (what, out.stderr.strip()))
            continue
        sec = float(m.group(1))
        floors.setdefault((size, what), []).append({"s": sec, "n": nfiles, "sync": sy})
        say("  %-9s %-10s %7d:       %7.2f s, then sync %.2f s" % ("floor", what, nfiles, sec, sy))
        shutil.rmtree(dst, ignore_errors=True)
        if os.path.exists(dst + ".append"):
            os.remove(dst + ".append")
        os.remove(pack)


def strace_calls(path):
    per = {}
    total = 0
    if not os.path.exists(path):
        return 0, per
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not re.match(r"^[0-9.]+$", fields[0]):
                continue
            name = fields[-1]
            n = int(fields[3])
            if name == "total":
                total = n
            else:
                per[name] = per.get(name, 0) + n
    return total, per


def strace_one(case, prog):
    w = os.path.join(WORK, prog)
    trace = os.path.join(WORK, "strace.txt")
    if os.path.exists(trace):
        os.remove(trace)
    el, rc = run_toss(prog, case, w,
                      lambda cmd, w: ["strace", "-c", "-f", "-o", trace] + cmd)
    handled = case.n
    total, per = strace_calls(trace)
    if not total:
        say("  strace %s %s: no counts (strace could not trace here?)" % (prog, case.name))
        return
    top = sorted(per.items(), key=lambda kv: -kv[1])[:6]
    calls[(case.name, prog)] = (total / handled,
                                ", ".join("%.1f %s" % (v / handled, k) for k, v in top))
    say("  strace %-9s %-10s %7d: %.1f calls per message (%s)"
        % (prog, case.name, handled, total / handled, calls[(case.name, prog)][1]))


def strace_floor(w):
    pack, nfiles = pack_of(w)
    trace = os.path.join(WORK, "strace.txt")
    dst = os.path.join(WORK, "floor-out")
    shutil.rmtree(dst, ignore_errors=True)
    subprocess.run(["strace", "-c", "-f", "-o", trace, FLOORBIN, "files", pack, dst],
                   stdout=subprocess.DEVNULL)
    total, per = strace_calls(trace)
    if not total or not nfiles:
        return
    top = sorted(per.items(), key=lambda kv: -kv[1])[:4]
    calls[("floor", "files")] = (total / nfiles,
                                 ", ".join("%.1f %s" % (v / nfiles, k) for k, v in top))
    say("  strace floor files %d: %.1f calls per file" % (nfiles, total / nfiles))
    shutil.rmtree(dst, ignore_errors=True)
    os.remove(pack)


# ------------------------------------------------------------------- output


def med(size, case, prog, key="s"):
    rs = results.get((size, case, prog))
    return statistics.median(r[key] for r in rs) if rs else None


def fmt(v, form="%.2f"):
    if v is None:
        return "-"
    return form.format(v) if "{" in form else form % v


def tables():
    for size in SIZES:
        report()
        report("### %s messages (%s)" % ("{:,}".format(size), runs_text(size)))
        report()
        report("| case | messages | velmaris s | msg/s | crashmail s | crashmail / velmaris |"
               " floor / velmaris | sync after v / c s | max RSS v / c MB |")
        report("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
        for name in CASES:
            case = Case(name, size)
            v = med(size, name, "velmaris")
            c = med(size, name, "crashmail")
            if v is None and c is None:
                continue
            mark = ""
            for prog in PROGRAMS:
                if any(r["taken"] for r in results.get((size, name, prog), [])):
                    mark = " (d)"
            for prog in PROGRAMS:
                if any(not r["ok"] for r in results.get((size, name, prog), [])):
                    mark = " (!)"
            floor = None
            if v:
                if name in ("hudson", "jam"):
                    fl = floors.get((size, "append"))
                    if fl:
                        floor = statistics.median(x["s"] for x in fl) / fl[0]["n"] * case.n / v
                elif name != "again-drop":
                    fl = floors.get((size, "files"))
                    if fl:
                        floor = statistics.median(x["s"] for x in fl) / fl[0]["n"] * case.n / v
            rssv = maxof(size, name, "velmaris", "rss")
            rssc = maxof(size, name, "crashmail", "rss")
            report("| %s%s | %s | %s | %s | %s | %s | %s | %s / %s | %s / %s |" % (
                name, mark, "{:,}".format(case.n), fmt(v), fmt(case.n / v if v else None, "{:,.0f}"),
                fmt(c), fmt(c / v if v and c else None), fmt(floor),
                fmt(med(size, name, "velmaris", "sync")), fmt(med(size, name, "crashmail", "sync")),
                fmt(rssv / 1024 if rssv else None, "%.1f"), fmt(rssc / 1024 if rssc else None, "%.1f")))
        for what, label in (("files", "floor: creating the same files"),
                            ("append", "floor: appending the same bytes to one file")):
            fl = floors.get((size, what))
            if fl:
                s = statistics.median(x["s"] for x in fl)
                report("| %s | %s | %.3f | %s | | | | %.2f | |" % (
                    label, "{:,}".format(fl[0]["n"]), s, "{:,.0f}".format(fl[0]["n"] / s),
                    statistics.median(x["sync"] for x in fl)))
    if calls:
        report()
        report("### System calls per message (strace -c -f, %s messages, a run of its own)"
               % "{:,}".format(STRACE_N))
        report()
        report("| case | velmaris | crashmail | velmaris: the most frequent |")
        report("| --- | --- | --- | --- |")
        for name in CASES:
            v = calls.get((name, "velmaris"))
            c = calls.get((name, "crashmail"))
            if v or c:
                report("| %s | %s | %s | %s |" % (name, fmt(v[0] if v else None, "%.1f"),
                                                  fmt(c[0] if c else None, "%.1f"), v[1] if v else ""))
        f = calls.get(("floor", "files"))
        if f:
            report("| floor: creating the files | %.1f | | %s |" % f)
        report()
        report("crashmail, the most frequent: " + "; ".join(
            "%s: %s" % (name, calls[(name, "crashmail")][1]) for name in CASES
            if (name, "crashmail") in calls))


def maxof(size, case, prog, key):
    rs = results.get((size, case, prog))
    return max(r[key] for r in rs) if rs else None


def runs_text(size):
    n = runs_for(size)
    return "median of %d run%s, alternating" % (n, "" if n == 1 else "s")


def late():
    """Past STOP_AT (HH:MM, UTC): the runs not yet begun are left out."""
    if not STOP_AT:
        return False
    h, m = (int(x) for x in STOP_AT.split(":"))
    t = time.gmtime()
    return t.tm_hour * 60 + t.tm_min >= h * 60 + m


def runs_for(size):
    return RUNS_LARGE if size >= 300000 else RUNS


# --------------------------------------------------------------------- main


def counts_and_profile():
    if STRACE_N and have("strace") and not late():
        say("== strace, %d messages" % STRACE_N)
        for name in CASES:
            for prog in PROGRAMS:
                strace_one(Case(name, STRACE_N), prog)
                if prog == "velmaris" and name == "dupes":
                    strace_floor(os.path.join(WORK, prog))
    elif STRACE_N and not have("strace"):
        say("compare: strace is not installed; no system call counts")
    if PERF and not late():
        perf_profile()


def main():
    global VELBIN, FLOORBIN, PROGRAMS, CASES
    for prog in env("REQUIRE", "").split():
        if not have(prog):
            say("compare: %s is not installed; skipped" % prog)
            return 77
    if "crashmail" in PROGRAMS and not have("crashmail"):
        say("compare: crashmail is not installed; velmaris alone")
        PROGRAMS = [p for p in PROGRAMS if p != "crashmail"]
    VELBIN = os.path.abspath(os.environ["VELMARIS"]) if os.environ.get("VELMARIS") else ""
    if not VELBIN:
        subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "-j8", "--target", "velmaris"], check=True,
                       stdout=subprocess.DEVNULL)
        VELBIN = os.path.join(BUILD, "velmaris")
    if "jam" in CASES and not velmaris_jam_supported():
        say("compare: this velmaris has no JAM areas; the jam row is left out")
        CASES = [c for c in CASES if c != "jam"]
    os.makedirs(WORK, exist_ok=True)
    FLOORBIN = os.path.join(WORK, "floor")
    subprocess.run(["cc", "-O2", "-o", FLOORBIN, os.path.join(HERE, "floor.c")], check=True)

    def git(*a):
        return subprocess.run(["git", "-C", REPO] + list(a), capture_output=True,
                              text=True).stdout.strip()

    cm = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "crashmail"], capture_output=True,
                        text=True).stdout if have("dpkg-query") else ""
    report("velmaris %s (commit %s%s), crashmail %s, %s, %d cores, %s, load %s" % (
        VELBIN, git("rev-parse", "--short", "HEAD"),
        ", with changes" if git("status", "--porcelain", "--untracked-files=no") else "",
        cm or "?", time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(),
        os.uname().release, open("/proc/loadavg").read().split()[0]))
    t_start = time.monotonic()
    if FIRST_PROFILE:
        counts_and_profile()
    for size in SIZES:
        say("== %d messages" % size)
        for r in range(1, runs_for(size) + 1):
            if late():
                say("compare: past STOP_AT, no more runs")
                break
            for name in CASES:
                case = Case(name, size)
                if any(s < size and Case(name, s).n == case.n for s in SIZES):
                    continue  # a capped case, the same as at a smaller size
                if size >= 300000 and CASES_LARGE and name not in CASES_LARGE:
                    continue
                order = PROGRAMS if r % 2 else list(reversed(PROGRAMS))
                for prog in order:
                    if prog == "velmaris" and name == "jam" and not velmaris_jam_supported():
                        continue
                    w = one(size, case, prog, r)
                    if prog == "velmaris" and name == "dupes":
                        floor_run(size, w, min(size, HUDSON_MAX))
        for prog in PROGRAMS:
            shutil.rmtree(os.path.join(WORK, prog), ignore_errors=True)
    if not FIRST_PROFILE:
        counts_and_profile()
    tables()
    report()
    report("finished %s, %.0f s in all, load %s" % (
        time.strftime("%H:%M UTC", time.gmtime()), time.monotonic() - t_start,
        open("/proc/loadavg").read().split()[0]))
    if notes:
        report()
        report("Marked (d) above:")
        for p in notes:
            report("  " + p)
    if problems:
        report()
        report("PROBLEMS (marked (!) above):")
        for p in problems:
            report("  " + p)
    if OUT:
        with open(OUT, "w") as f:
            f.write("\n".join(outlines) + "\n")
    shutil.rmtree(WORK, ignore_errors=True)
    if os.environ.get("KEEPDATA", "0") != "1":
        shutil.rmtree(DATA, ignore_errors=True)
    return 1 if problems else 0


def perf_profile():
    if not have("perf"):
        say("compare: perf is not installed; no profile")
        return
    case = Case("dupes", PERF_N)
    w = os.path.join(WORK, "velmaris")
    data = os.path.join(WORK, "perf.data")
    run_toss("velmaris", case, w,
             lambda cmd, w: ["perf", "record", "-q", "-g", "-o", data] + cmd)

    def perf(*args):
        rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none"] + list(args),
                             capture_output=True, text=True).stdout
        out = []
        for line in rep.splitlines():
            line = re.sub(r"(\s+-)+\s*$", "", line.rstrip())
            # frames the unwinder could not name
            if not line.strip() or line.startswith("#") or re.search(r"\] (0x[0-9a-f]+|0+)$", line):
                continue
            out.append(line)
        return out

    report()
    report("### Profile: dupes, %s messages (perf record -g)" % "{:,}".format(PERF_N))
    report()
    report("Self time by program part:")
    report()
    report("```")
    for line in perf("--no-children", "--sort", "dso", "--percent-limit", "0.5"):
        report(line)
    report("```")
    report()
    report("Self time, the symbols of 1% and more:")
    report()
    report("```")
    for line in perf("--no-children", "--sort", "dso,symbol", "--percent-limit", "1"):
        report(line)
    report("```")
    report()
    report("Self time in velmaris's own code, 0.3% and more of the whole:")
    report()
    report("```")
    for line in perf("--no-children", "--dsos", os.path.basename(VELBIN), "--sort", "symbol",
                     "--percent-limit", "0.3"):
        report(line)
    report("```")
    report()
    report("With the time of what they call, user-space functions of 2% and more"
           " (a system call's wrapper holds the kernel's time for it):")
    report()
    report("```")
    for line in perf("--children", "--sort", "symbol", "--percent-limit", "2"):
        if "[.]" in line:
            report(line)
    report("```")


if __name__ == "__main__":
    sys.exit(main())
