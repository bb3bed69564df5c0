#!/usr/bin/env python3
"""soak.py - kill velmaris while it tosses, again and again, and count what
is lost or doubled.

  tests/soak/soak.py --bin build/velmaris [--quick] [options]

Each round builds a fresh FidoNet system 2:250/1 in a temporary directory:
echo areas in *.MSG directories or in a Hudson base, duplicate checking on or
off, every area linked to the hub 2:250/2 (which sends the mail) and to the
downlinks 2:250/3 and 2:250/4 (which get it forwarded). The inbound is filled
with packets from tests/peers/genpkt.py, a generator that shares no code with
Velmaris. Then `velmaris -ET` (in some rounds `-ET -ES`, with messages entered
"on the BBS" between the runs) is started over and over and killed with
SIGKILL, either after a random time or just before its n-th call of a chosen
system call (strace's fault injection), until the round's kills are done or
the inbound is empty; then one run is left to finish. At the end of the round
the areas, the Hudson base and the outbound packets are read with the readers
of ftnread.py (also independent of Velmaris) and every input message must be
in its area exactly once and in each downlink's packets exactly once.

The figures are printed per round and in total; the exit status is 1 when any
fault figure is not zero. --quick is the short version the test suite runs.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ftnread  # noqa: E402

GENPKT = os.path.join(HERE, "..", "peers", "genpkt.py")
OWN = (2, 250, 1, 0)
HUB = (2, 250, 2, 0)
DOWNLINKS = [(2, 250, 3, 0), (2, 250, 4, 0)]
LINKS = [HUB] + DOWNLINKS

# The system calls a kill is injected at; the first ones are where a
# writer's work becomes visible.
INJECT = ["write", "pwrite64", "rename", "renameat2", "unlink", "unlinkat",
          "ftruncate", "openat", "close", "fsync", "fdatasync", "link",
          "linkat", "flock", "fcntl", "lseek"]

NOLEAKCHECK = "ASAN_OPTIONS=detect_leaks=0"

# Figures that must be zero, in the order they are printed.
FAULTS = ["lost", "doubled", "misfiled", "fwd_lost", "fwd_doubled", "mid_marks",
          "behind_marks", "pkt_junk", "empty_files", "short_files", "bad_msgs",
          "base_faults", "left_inbound", "flags_left", "waited", "bad_status",
          "local_lost", "local_doubled", "local_fwd_lost", "local_fwd_doubled"]
INFO = ["rounds", "runs", "pairs", "kills", "kills_timer", "kills_syscall", "flags_after_kill"]

LABELS = {
    "rounds": "rounds", "runs": "runs of velmaris",
    "pairs": "  of them two started at once", "kills": "kills (SIGKILL)",
    "kills_timer": "  after a random time", "kills_syscall": "  at a system call",
    "flags_after_kill": "busy flags left by a kill (informative)",
    "lost": "messages lost (not in their area)", "doubled": "messages stored twice or more (extra copies)",
    "misfiled": "messages in a wrong area", "fwd_lost": "forwards lost (per downlink)",
    "fwd_doubled": "forwards doubled (extra copies)", "mid_marks": "end marks in the middle of a packet",
    "behind_marks": "forwards behind such a mark (a downlink never reads them)",
    "pkt_junk": "outbound packets with rubbish or cut short", "empty_files": "empty n.MSG files",
    "short_files": "n.MSG files shorter than a header", "bad_msgs": "messages in BADMSG",
    "base_faults": "Hudson base faults (index/header/info)", "left_inbound": "packets left in the inbound",
    "flags_left": "busy flags left after the last run", "waited": "runs that waited or hung",
    "bad_status": "runs that ended with a bad status",
    "local_lost": "BBS messages lost from their area", "local_doubled": "BBS messages doubled in their area",
    "local_fwd_lost": "BBS messages not exported (per link)",
    "local_fwd_doubled": "BBS messages exported twice (extra copies)",
}


def addr_text(a):
    return "%d:%d/%d" % a[:3] + (".%d" % a[3] if a[3] else "")


class Config:
    def __init__(self, base, dupes, scan):
        self.base = base      # "msg" or "hudson"
        self.dupes = dupes    # duplicate checking on
        self.scan = scan      # -ES as well, with BBS messages between runs

    def name(self):
        return "%s dupes %s%s" % (self.base, "on" if self.dupes else "off", " -ES" if self.scan else "")


def make_system(root, cfg, areas):
    for d in ("in", "out", "netmail", "bad", "echo", "hudson", "dupes", "sigs"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    lines = ["SYSOP Soak Sysop", "ADDRESS " + addr_text(OWN),
             "MAILDIR %s/netmail" % root, "INBOUND %s/in" % root,
             "OUTBOUND %s/out" % root, "BADMSG %s/bad" % root,
             "LOGFILE %s/VELMARIS.LOG" % root, "LOGLEVEL 3", "QUIET"]
    if cfg.base == "hudson":
        lines.append("MSGDIR %s/hudson" % root)
    if cfg.dupes:
        lines += ["DUPES %s/dupes" % root, "SIGDIR %s/sigs" % root]
    with open(os.path.join(root, "Velmaris.Cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    links = " ".join(addr_text(a) for a in LINKS)
    with open(os.path.join(root, "AREAS.BBS"), "w") as f:
        f.write("Velmaris soak system\n")
        for i in range(1, areas + 1):
            where = str(i) if cfg.base == "hudson" else "%s/echo/area%02d" % (root, i)
            f.write("%s GEN.AREA%02d %s\n" % (where, i, links))


def generate(outdir, packets, msgs, areas, body, seed):
    subprocess.run([sys.executable, GENPKT, "gen", outdir, "--packets", str(packets),
                    "--msgs", str(msgs), "--areas", str(areas), "--body", str(body),
                    "--orig", addr_text(HUB), "--dest", addr_text(OWN),
                    "--seenby", "2:250/9", "--path", "2:250/2", "--seed", str(seed)],
                   check=True, stdout=subprocess.DEVNULL)
    expected = {}
    for name in sorted(os.listdir(outdir)):
        p = ftnread.read_packet(os.path.join(outdir, name))
        assert not p.mid_marks and not p.truncated, name
        for m in p.messages:
            assert m["subject"] not in expected, m["subject"]
            expected[m["subject"]] = m["area"]
    return expected


def inbound_packets(root):
    d = os.path.join(root, "in")
    return sorted(n for n in os.listdir(d) if n.lower().endswith(".pkt"))


def busy_flags(root):
    found = []
    for dirpath, _dirs, files in os.walk(os.path.join(root, "out")):
        found += [os.path.join(dirpath, n) for n in files if n.lower().endswith(".bsy")]
    return found


class Runner:
    def __init__(self, args, stats):
        self.args = args
        self.stats = stats
        self.strace = shutil.which("strace") if not args.no_strace else None

    def start(self, root, argv, inject=None):
        cmd = [self.args.bin] + argv
        if inject:
            name, when = inject
            # (-E: a sanitizer build's leak check cannot run under a tracer.)
            cmd = [self.strace, "-f", "-qq", "-o", "/dev/null", "-E", NOLEAKCHECK,
                   "-e", "trace=" + name, "-e", "inject=%s:signal=SIGKILL:when=%d" % (name, when)] + cmd
        return subprocess.Popen(cmd, cwd=root, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

    def finish(self, proc, started, timeout):
        """Waits for the run; returns (status, seconds); status -9 = killed."""
        try:
            st = proc.wait(timeout=max(0.0, timeout - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return None, time.monotonic() - started
        return st, time.monotonic() - started

    def run(self, root, argv, kill_after=None, inject=None, pair=False, pair_after=None):
        """One run; returns (status or None for a hang, seconds, killed).
        With `pair` a second run is started at the same moment (cron and the
        mailer's hook at once), killed after `pair_after` seconds or left to
        finish; its status is checked."""
        self.stats["runs"] += 1
        t0 = time.monotonic()
        proc = self.start(root, argv, inject)
        if not pair:
            return self.run_one(proc, t0, kill_after)
        self.stats["runs"] += 1
        self.stats["pairs"] += 1
        other = self.start(root, argv)
        try:
            return self.run_one(proc, t0, kill_after)
        finally:
            if pair_after is not None:
                st, secs, killed = self.run_one(other, t0, max(0.0, pair_after - (time.monotonic() - t0)))
                if killed:
                    self.stats["kills"] += 1
                    self.stats["kills_timer"] += 1
            else:
                st, secs = self.finish(other, t0, self.args.timeout)
                killed = False
            if not killed:
                if st is None or secs > 2 * self.wait_limit:
                    self.stats["waited"] += 1
                elif st != 0:
                    self.stats["bad_status"] += 1
                    print("    second run of a pair ended with status %s" % st)

    def run_one(self, proc, t0, kill_after):
        if kill_after is not None:
            try:
                st = proc.wait(timeout=kill_after)
                return st, time.monotonic() - t0, False
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                return -9, time.monotonic() - t0, True
        st, secs = self.finish(proc, t0, self.args.timeout)
        return st, secs, st == -9


def calibrate(runner, cfg, data, areas):
    """A clean toss of all the input on a scratch system: its time, and how
    often each system call of INJECT is made (strace -c)."""
    root = tempfile.mkdtemp(prefix="velmaris-soak-cal-")
    try:
        make_system(root, cfg, areas)
        for n in os.listdir(data):
            shutil.copy(os.path.join(data, n), os.path.join(root, "in"))
        t0 = time.monotonic()
        subprocess.run([runner.args.bin, "-ET"], cwd=root, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        secs = time.monotonic() - t0
        counts = {}
        if runner.strace:
            shutil.rmtree(root)
            make_system(root, cfg, areas)
            for n in os.listdir(data):
                shutil.copy(os.path.join(data, n), os.path.join(root, "in"))
            out = os.path.join(root, "strace.txt")
            subprocess.run([runner.strace, "-f", "-c", "-o", out, "-E", NOLEAKCHECK, runner.args.bin] + (
                ["-ET", "-ES"] if cfg.scan else ["-ET"]), cwd=root,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(out) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5 and parts[-1] in INJECT and parts[3].isdigit():
                        counts[parts[-1]] = int(parts[3])
        return secs, counts
    finally:
        shutil.rmtree(root, ignore_errors=True)


def plant_local(root, areas, rnd, serial, planted):
    """A message entered on the BBS: a *.MSG file with the Local attribute
    above the area's highest number."""
    area = rnd.randint(1, areas)
    d = os.path.join(root, "echo", "area%02d" % area)
    os.makedirs(d, exist_ok=True)
    high = max([ftnread.msg_number(n) or 0 for n in os.listdir(d)] + [1])
    subj = "Local number %d" % serial
    text = b"\x01MSGID: 2:250/1 %08x\rA message entered on the BBS, number %d.\r" % (serial, serial)
    ftnread.write_msg(os.path.join(d, "%d.MSG" % (high + 1)), "Soak Sysop", "All", subj, 0x0100, text)
    planted[subj] = "GEN.AREA%02d" % area


def check(root, cfg, areas, expected, planted, stats, verbose):
    """Reads what the round left and adds the faults to stats."""
    found = {}      # subject -> list of area tags it is stored in
    if cfg.base == "hudson":
        hb = ftnread.read_hudson(os.path.join(root, "hudson"))
        stats["base_faults"] += len(hb.faults)
        if verbose:
            for fl in hb.faults[:10]:
                print("    base: " + fl)
        for m in hb.messages:
            found.setdefault(m["subject"], []).append("GEN.AREA%02d" % m["board"])
    for i in range(1, areas + 1):
        msgs, empty, short = ftnread.read_msg_area(os.path.join(root, "echo", "area%02d" % i))
        stats["empty_files"] += len(empty)
        stats["short_files"] += len(short)
        for m in msgs:
            found.setdefault(m["subject"], []).append("GEN.AREA%02d" % i)
    for subj, area in list(expected.items()) + list(planted.items()):
        where = found.get(subj, [])
        local = subj in planted
        if not where:
            stats["local_lost" if local else "lost"] += 1
            continue
        if len(where) > 1:
            stats["local_doubled" if local else "doubled"] += len(where) - 1
        if any(a != area for a in where):
            stats["misfiled"] += 1
    bad, _e, _s = ftnread.read_msg_area(os.path.join(root, "bad"))
    stats["bad_msgs"] += len(bad)

    sent = {}       # (subject, link) -> count
    for dirpath, _dirs, files in os.walk(os.path.join(root, "out")):
        for n in files:
            if not n.lower().endswith(("ut", ".pkt")):
                continue
            p = ftnread.read_packet(os.path.join(dirpath, n))
            stats["mid_marks"] += p.mid_marks
            if p.junk or p.truncated:
                stats["pkt_junk"] += 1
            dest = p.dest[:3] + (0,)
            for m in p.messages:
                sent[(m["subject"], dest)] = sent.get((m["subject"], dest), 0) + 1
                if m["after_mark"]:
                    stats["behind_marks"] += 1
    for subj in expected:
        for link in DOWNLINKS:
            c = sent.get((subj, link), 0)
            if c == 0:
                stats["fwd_lost"] += 1
            elif c > 1:
                stats["fwd_doubled"] += c - 1
    for subj in planted:
        for link in LINKS:
            c = sent.get((subj, link), 0)
            if c == 0:
                stats["local_fwd_lost"] += 1
            elif c > 1:
                stats["local_fwd_doubled"] += c - 1
    stats["left_inbound"] += len(inbound_packets(root))
    stats["flags_left"] += len(busy_flags(root))


def one_round(runner, rnd, cfg, data, expected, areas, calib, stats, verbose):
    secs, counts = calib
    args = runner.args
    root = tempfile.mkdtemp(prefix="velmaris-soak-")
    before = dict(stats)
    try:
        make_system(root, cfg, areas)
        # The input arrives in batches, as from several mail sessions: the
        # next batch when the inbound is empty, all the rest before the last run.
        waiting = sorted(os.listdir(data))
        total = len(waiting)
        size = max(1, -(-total // args.batches))

        def arrive(count):
            for n in waiting[:count]:
                shutil.copy(os.path.join(data, n), os.path.join(root, "in"))
            del waiting[:count]

        arrive(size)
        argv = ["-ET", "-ES"] if cfg.scan else ["-ET"]
        planted = {}
        serial = 0
        kills = 0
        injectable = [s for s in INJECT if counts.get(s)]
        wait_limit = max(args.wait_limit, 3 * secs + 2)
        runner.wait_limit = wait_limit
        while kills < args.kills and (inbound_packets(root) or waiting):
            if not inbound_packets(root):
                arrive(size)
            if cfg.scan and cfg.base == "msg" and not args.no_bbs:
                for _ in range(rnd.randint(0, 2)):
                    serial += 1
                    plant_local(root, areas, rnd, serial, planted)
            # Each kill comes, on average, after a like share of the work left,
            # so that the round's kills are spread over the whole input.
            left = len(inbound_packets(root)) / total
            share = min(0.9, 2.0 / max(1, args.kills - kills))
            pair = rnd.random() < args.pair_share
            pair_after = rnd.uniform(0.002, 0.002 + secs * left * share * 2) if rnd.random() < 0.8 else None
            if injectable and rnd.random() < args.syscall_share:
                name = rnd.choice(injectable)
                when = rnd.randint(1, max(1, int(counts[name] * left * share)))
                st, took, killed = runner.run(root, argv, inject=(name, when), pair=pair, pair_after=pair_after)
                how = "%s #%d" % (name, when)
                if killed:
                    stats["kills_syscall"] += 1
            else:
                after = rnd.uniform(0.002, 0.002 + secs * left * share)
                st, took, killed = runner.run(root, argv, kill_after=after, pair=pair, pair_after=pair_after)
                how = "after %.3fs" % after
                if killed:
                    stats["kills_timer"] += 1
            if killed:
                kills += 1
                stats["kills"] += 1
                flags = busy_flags(root)
                stats["flags_after_kill"] += len(flags)
                if args.remove_stale_flags:
                    for fl in flags:
                        os.remove(fl)
            elif st is None:
                stats["waited"] += 1
            else:
                if st != 0:
                    stats["bad_status"] += 1
                    if verbose:
                        print("    run %s ended with status %s" % (how, st))
                if took > wait_limit:
                    stats["waited"] += 1
            if verbose > 1:
                print("    run %s%s: %s, %.2fs, %d packets left" % (
                    how, " (+ a second run)" if pair else "", "killed" if killed else "status %s" % st, took, len(inbound_packets(root))))
        arrive(len(waiting))
        if cfg.scan and cfg.base == "msg" and not args.no_bbs:
            serial += 1
            plant_local(root, areas, rnd, serial, planted)
        st, took, _k = runner.run(root, argv)
        if st != 0:
            stats["bad_status"] += 1
            if verbose:
                print("    last run ended with status %s" % st)
        if st is None or took > wait_limit:
            stats["waited"] += 1
        if verbose > 1:
            print("    last run: status %s, %.2fs" % (st, took))
        check(root, cfg, areas, expected, planted, stats, verbose)
        stats["rounds"] += 1
        if args.keep_failed and any(stats[k] != before[k] for k in FAULTS):
            kept = root + "-kept"
            shutil.copytree(root, kept, symlinks=True)
            print("    kept in " + kept)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if verbose:
        diff = {k: stats[k] - before[k] for k in INFO + FAULTS}
        faults = ", ".join("%s %d" % (k, diff[k]) for k in FAULTS if diff[k])
        print("  round %d (%s): %d kills (%d timer, %d syscall), %d runs; %s" % (
            stats["rounds"], cfg.name(), diff["kills"], diff["kills_timer"], diff["kills_syscall"],
            diff["runs"], faults or "no faults"))
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="the velmaris binary")
    ap.add_argument("--quick", action="store_true", help="the short version: a few hundred messages")
    ap.add_argument("--msgs", type=int, help="messages of a *.MSG round (default 20000, quick 400)")
    ap.add_argument("--hudson-msgs", type=int, help="messages of a Hudson round (default 5000, quick 400)")
    ap.add_argument("--per-packet", type=int, help="messages per packet (default 500, quick 40)")
    ap.add_argument("--rounds", type=int, help="rounds (default 8, quick 8); they take turns over the kinds")
    ap.add_argument("--kills", type=int, help="kills per round (default 40, quick 6)")
    ap.add_argument("--batches", type=int, default=4, help="the input arrives in this many batches")
    ap.add_argument("--areas", type=int, default=5)
    ap.add_argument("--body", type=int, default=600, help="body bytes of a message")
    ap.add_argument("--kinds", default="msg,hudson", help="bases to take turns over")
    ap.add_argument("--syscall-share", type=float, default=0.5, help="share of kills at a system call")
    ap.add_argument("--pair-share", type=float, default=0.15,
                    help="share of runs started together with a second one")
    ap.add_argument("--timeout", type=float, default=120.0, help="a run longer than this is a hang")
    ap.add_argument("--wait-limit", type=float, default=10.0, help="a run longer than this waited")
    ap.add_argument("--remove-stale-flags", action="store_true",
                    help="delete the busy flags a kill leaves (to see the other faults of a build "
                         "that waits for flags of dead runs)")
    ap.add_argument("--no-bbs", action="store_true",
                    help="-ES rounds without messages entered on the BBS between the runs")
    ap.add_argument("--no-strace", action="store_true", help="kill after random times only")
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep-failed", action="store_true", help="keep the system of a round with faults")
    ap.add_argument("-v", "--verbose", action="count", default=1)
    ap.add_argument("-q", "--quiet", action="store_true")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    q = args.quick
    args.msgs = args.msgs or (400 if q else 20000)
    args.hudson_msgs = args.hudson_msgs or (400 if q else 5000)
    args.per_packet = args.per_packet or (40 if q else 500)
    args.rounds = args.rounds or 8
    args.kills = args.kills if args.kills is not None else (6 if q else 40)
    verbose = 0 if args.quiet else args.verbose
    args.bin = os.path.abspath(args.bin)
    if not os.access(args.bin, os.X_OK):
        sys.exit("soak: no program " + args.bin)

    rnd = random.Random(args.seed)
    stats = {k: 0 for k in INFO + FAULTS}
    runner = Runner(args, stats)
    kinds = args.kinds.split(",")
    configs = []
    for scan in (False, True):
        for dupes in (True, False):
            for base in kinds:
                configs.append(Config(base, dupes, scan))
    print("soak: seed %d, %d rounds, %d kills a round, strace %s%s" % (
        args.seed, args.rounds, args.kills, "on" if runner.strace else "off (kills after random times only)",
        ", flags of killed runs removed by the soak" if args.remove_stale_flags else ""))
    work = tempfile.mkdtemp(prefix="velmaris-soak-data-")
    inputs, calibs = {}, {}
    t0 = time.monotonic()
    try:
        for r in range(args.rounds):
            cfg = configs[r % len(configs)]
            if cfg.base not in inputs:
                n = args.msgs if cfg.base == "msg" else args.hudson_msgs
                data = os.path.join(work, cfg.base)
                packets = max(1, n // args.per_packet)
                exp = generate(data, packets, args.per_packet, args.areas, args.body, args.seed % 1000 + 1)
                inputs[cfg.base] = (data, exp)
                if verbose:
                    print("  input for %s: %d packets, %d echomail" % (cfg.base, packets, len(exp)))
            data, exp = inputs[cfg.base]
            if cfg.name() not in calibs:
                calibs[cfg.name()] = calibrate(runner, cfg, data, args.areas)
            one_round(runner, rnd, cfg, data, exp, args.areas, calibs[cfg.name()], stats, verbose)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("soak figures (seed %d, %.0f s):" % (args.seed, time.monotonic() - t0))
    for k in INFO + FAULTS:
        print("  %-60s %d" % (LABELS[k], stats[k]))
    bad = [k for k in FAULTS if stats[k]]
    print("soak: " + ("FAULTS: " + ", ".join(bad) if bad else "all fault figures are zero"))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
