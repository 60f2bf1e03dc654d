"""A network of many kiv-node hosts on one machine (make netsim; README "Network
simulation"). Each host runs in its own network namespace on one bridge; a few are
autonomous miners, the rest relays; each dials a few random others. The run measures block
and transfer propagation, convergence, bans, resident size, CPU and connection churn, cuts
the network in two and heals it, prints a table, draws a picture beside it, and exits 1
when a verdict fails. Everything it made is removed at the end, also when interrupted."""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "soak"))
from harness import Cleanup, Clock, Log, Proc, Verdict, wait_until  # noqa: E402
import net as netmod  # noqa: E402
from observe import HostClient, ProcStats, Watcher  # noqa: E402
import report  # noqa: E402

P2P_PORT = 3090
API_PORT = 8080
FINALITY = 6


def parse(argv):
    ap = argparse.ArgumentParser(prog="netsim", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build", help="folder with kiv-node and kiv-wallet")
    ap.add_argument("--nodes", type=int, default=50, help="hosts (2..250; default 50)")
    ap.add_argument("--miners", type=int, default=2, help="autonomous miners among them (default 2)")
    ap.add_argument("--degree", default="3-5", help="peers each host dials, a range (default 3-5)")
    ap.add_argument("--bits", type=float, default=24, help="difficulty bits of the miners' blocks (default 24)")
    ap.add_argument("--delay-ms", type=float, default=0, help="one-way delay between two hosts (default 0)")
    ap.add_argument("--jitter-ms", type=float, default=0, help="jitter of that delay, +/- (default 0)")
    ap.add_argument("--loss", type=float, default=0, help="percent of TCP frames dropped at random (default 0)")
    ap.add_argument("--settle", type=float, default=20, help="seconds after start-up before the idle window")
    ap.add_argument("--idle", type=float, default=30, help="seconds of the idle window (no miner)")
    ap.add_argument("--relay", type=float, default=60, help="seconds of mining and relaying")
    ap.add_argument("--transfers", type=int, default=20, help="transfers sent while relaying")
    ap.add_argument("--cut-min", type=float, default=5, help="least seconds of the short partition (default 5)")
    ap.add_argument("--partitions", choices=("both", "short", "none"), default="both",
                    help="partition scenarios to run (default both)")
    ap.add_argument("--split", type=float, default=1 / 3.0,
                    help="share of the hosts on the first side of a partition (default 1/3)")
    ap.add_argument("--seed", type=int, default=None, help="random seed (printed)")
    ap.add_argument("--out", default=None, help="folder for the runs' folders (default netsim-out/)")
    ap.add_argument("--keep", action="store_true", help="keep logs and the hosts' folders after a pass")
    ap.add_argument("--skip-unavailable", action="store_true",
                    help="exit 77 with a line saying why when the machine cannot run it (not root, no namespaces)")
    g = ap.add_argument_group("verdict limits")
    g.add_argument("--max-block-p99", type=float, default=2.0, help="seconds (default 2)")
    g.add_argument("--max-tx-p99", type=float, default=2.0, help="seconds (default 2)")
    g.add_argument("--max-relay-mb", type=float, default=30.0, help="largest resident size of a relay (default 30)")
    g.add_argument("--max-churn", type=float, default=0.1,
                   help="new connections per host per second at idle, the busiest host (default 0.1)")
    g.add_argument("--converge", type=float, default=60.0, help="seconds allowed to reach one head (default 60)")
    g.add_argument("--max-heal", type=float, default=5.0,
                   help="seconds from the heal of the short partition to one head, miners on (default 5)")
    g.add_argument("--max-follow", type=float, default=60.0,
                   help="seconds from the heal of the long partition until every host of the lighter side "
                        "holds the heavier branch, its operators following the README (default 60)")
    a = ap.parse_args(argv)
    lo, _, hi = a.degree.partition("-")
    a.deg_lo, a.deg_hi = int(lo), int(hi or lo)
    if not 2 <= a.nodes <= 250:
        ap.error("--nodes must be within 2..250")
    if not 1 <= a.miners < a.nodes:
        ap.error("--miners must be within 1..nodes-1")
    return a


class Host(Proc):
    def __init__(self, sim, i):
        Proc.__init__(self, "n%03d" % i, sim.run_dir, sim.clock)
        self.sim, self.i = sim, i
        self.miner = i in sim.miner_ids
        self.mining = False
        self.banlines = 0
        self.truncate_to = None  # the height the long-split warning names, when it was given
        self.warnings = 0

    def argv(self):
        s = self.sim
        me = netmod.host_ip(self.i)
        a = [s.node_bin, "--seeds=", "--public", "--listen", "%s:%d" % (me, P2P_PORT),
             "--advertise", "%s:%d" % (me, P2P_PORT),
             "--peers", ",".join("%s:%d" % (netmod.host_ip(j), P2P_PORT) for j in s.dials[self.i]),
             "--bridge-api", "127.0.0.1:%d" % API_PORT, "--data-dir", self.dir, "--threads", "1",
             "--address", s.payout, "--worker", self.name, "--no-hub"]
        if self.mining:
            a += ["--mine-diff-bits", "%g" % s.args.bits]
        else:
            a += ["--seed-only"]
        return a

    def on_line(self, line, n):
        if "BANNED peer" in line:
            self.banlines += 1
        if "refusing a heavier chain" in line:
            self.warnings += 1
            m = re.search(r'kiv-chain truncate --to (\d+)', line)
            if m:
                self.truncate_to = int(m.group(1))

    def on_exit(self, n, rc, expected):
        if expected is None and not self.sim.cleanup.stopping:
            self.sim.verdict.fail("%s (start #%d) ended on its own with status %s; see %s.log" %
                                  (self.name, n, rc, self.name))

    def run(self):
        return self.start(prefix=self.sim.net.exec_prefix(self.i), core_dumps=False)


def pct(xs, p):
    if not xs:
        return None
    xs = sorted(xs)
    k = max(0, min(len(xs) - 1, int(round(p / 100.0 * len(xs) + 0.5)) - 1))
    return xs[k]


class Sim:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 31)
        self.rng = random.Random(self.seed)
        top = os.path.abspath(os.path.join(HERE, "..", ".."))
        build = args.build if os.path.isabs(args.build) else os.path.join(top, args.build)
        self.node_bin, self.wallet_bin = os.path.join(build, "kiv-node"), os.path.join(build, "kiv-wallet")
        self.chain_bin = os.path.join(build, "kiv-chain")
        self.run_dir = os.path.join(os.path.abspath(args.out or os.path.join(top, "netsim-out")),
                                    "%s-%d" % (time.strftime("%Y%m%d-%H%M%S"), os.getpid()))
        os.makedirs(self.run_dir, exist_ok=True)
        self.clock = Clock()
        self.log = Log(self.clock)
        self.verdict = Verdict(self.log)
        self.cleanup = Cleanup()
        self.rows = []            # (scenario, figure, value, goal, verdict)
        self.marks = []           # (time, label) for the picture
        self.honest_bans = {}     # reason -> count, over the whole run
        n = args.nodes
        ids = list(range(n))
        self.rng.shuffle(ids)
        # Miners at both ends of the index range, so that each half of a partition has one.
        self.miner_ids = set([0, n - 1][:args.miners] + ids[:max(0, args.miners - 2)])
        self.dials = {}
        for i in range(n):
            others = [j for j in range(n) if j != i]
            self.dials[i] = self.rng.sample(others, min(len(others), self.rng.randint(args.deg_lo, args.deg_hi)))

    def say(self, msg):
        self.log.say(msg)

    def mark(self, t, label):
        self.marks.append((t, label))
        self.say("phase: %s" % label)

    def row(self, scenario, figure, value, goal="", ok=None):
        self.rows.append((scenario, figure, value, goal, "" if ok is None else ("pass" if ok else "FAIL")))
        if ok is False:
            self.verdict.fail("%s: %s = %s (goal %s)" % (scenario, figure, value, goal))

    # ---- set-up ----
    def setup(self):
        a = self.args
        why = netmod.available()
        if why:
            if a.skip_unavailable:
                print("netsim: SKIPPED: %s" % why)
                raise SystemExit(77)
            raise SystemExit("netsim: %s" % why)
        for b in (self.node_bin, self.wallet_bin, self.chain_bin):
            if not os.access(b, os.X_OK):
                raise SystemExit("netsim: missing %s (run make build)" % b)
        if a.delay_ms > 0:
            for tool in ("vde_switch", "wirefilter"):
                if netmod.sh("which", tool, check=False).returncode != 0:
                    raise SystemExit("netsim: --delay-ms needs %s (Debian packages vde-switch, vde-wirefilter)" % tool)
        if (a.loss > 0 or a.partitions != "none") and netmod.sh("which", "nft", check=False).returncode != 0:
            raise SystemExit("netsim: loss and partitions need nft (Debian package nftables)")
        netmod.sweep_leftovers()
        # Each host's link gets half of the delay between two hosts: a frame crosses two links.
        self.net = netmod.Network(a.nodes, self.run_dir, a.delay_ms / 2.0, a.jitter_ms / 2.0, log=self.say)
        self.cleanup.add_step(self.net.close)
        self.cleanup.install(on_interrupt=lambda: print("netsim: interrupted; everything it made is removed; "
                                                        "logs in %s" % self.run_dir))
        t = time.monotonic()
        self.net.build()
        if a.loss > 0:
            self.net.set_loss(a.loss)
        self.syn_counting = netmod.sh("which", "nft", check=False).returncode == 0
        if self.syn_counting:
            self.net.count_dials()
        self.say("network: %d hosts in namespaces on bridge %s (%s.0.0/16), links %s, loss %g %% (%.1f s)" % (
            a.nodes, self.net.bridge, netmod.SUBNET,
            "%g +/- %g ms" % (a.delay_ms, a.jitter_ms) if a.delay_ms else "without delay", a.loss,
            time.monotonic() - t))
        key = os.path.join(self.run_dir, "payout.key")
        subprocess.run([self.wallet_bin, "new", "--key", key], stdout=subprocess.DEVNULL, check=True)
        self.key = key
        self.payout = subprocess.run([self.wallet_bin, "address", "--key", key], capture_output=True, text=True,
                                     check=True).stdout.strip()
        payee = os.path.join(self.run_dir, "payee.key")
        subprocess.run([self.wallet_bin, "new", "--key", payee], stdout=subprocess.DEVNULL, check=True)
        self.payee = subprocess.run([self.wallet_bin, "address", "--key", payee], capture_output=True, text=True,
                                    check=True).stdout.strip()
        self.hosts = [Host(self, i) for i in range(a.nodes)]
        self.cleanup.add_procs(self.hosts)
        self.seed_genesis()

    def seed_genesis(self):
        """Every host starts from the network's genesis block, as a hub would hand it out:
        kiv-hub writes it as the first line of its chain file. It runs once, alone inside the
        first host's namespace, until that line is there."""
        hub_bin = os.path.join(os.path.dirname(self.node_bin), "kiv-hub")
        path = os.path.join(self.run_dir, "genesis.jsonl")
        if os.path.exists(path):
            os.remove(path)
        p = subprocess.Popen(self.net.exec_prefix(0) + [hub_bin, "--listen", "127.0.0.1:%d" % (API_PORT + 1),
                                                        "--data-file", path], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            line = wait_until(lambda: self._first_line(path), 10, 0.05)
        finally:
            p.kill()
            p.wait()
        if not line:
            raise SystemExit("netsim: kiv-hub wrote no genesis block into %s" % path)
        for h in self.hosts:
            with open(os.path.join(h.dir, "chain.jsonl"), "w") as f:
                f.write(line)

    @staticmethod
    def _first_line(path):
        try:
            with open(path) as f:
                line = f.readline()
        except OSError:
            return None
        return line if line.endswith("\n") else None

    def client(self, i):
        return HostClient(self.net, i, API_PORT)

    def answers(self, i):
        c = self.client(i)
        try:
            return c.get("/status", timeout=1.0)
        finally:
            c.close()

    def start_all(self):
        t0 = self.clock.now()
        for h in self.hosts:
            h.run()
        def all_up():
            return all(self.watcher.last[i] is not None for i in range(len(self.hosts)))
        self.watcher = Watcher(self.net, self.hosts, API_PORT, self.clock).start()
        self.stats = ProcStats(self.hosts).start(self.clock)
        if not wait_until(all_up, 60 + len(self.hosts) * 0.3, 0.2):
            down = [h.name for h in self.hosts if self.watcher.last[h.i] is None]
            raise SystemExit("netsim: %d hosts did not answer on their bridge API: %s" % (len(down), " ".join(down[:20])))
        def connected():
            st = self.watcher.statuses()
            return all(s and s.get("peerCount", 0) >= 1 for s in st)
        ok = wait_until(connected, 60, 0.2)
        self.say("start-up: %d hosts answering in %.1f s, all with a peer: %s" % (
            len(self.hosts), self.clock.now() - t0, "yes" if ok else "NO"))
        self.row("start-up", "hosts with a peer", "%d/%d" % (
            sum(1 for s in self.watcher.statuses() if s and s.get("peerCount", 0) >= 1), len(self.hosts)),
            "all", bool(ok))

    # ---- scenarios ----
    def idle(self):
        a = self.args
        time.sleep(a.settle)
        t0 = self.clock.now()
        opens0 = [self.net.node_opens(i) for i in range(len(self.hosts))]
        syn0 = self.net.dials() if self.syn_counting else None
        self.mark(t0, "idle")
        time.sleep(a.idle)
        t1 = self.clock.now()
        opens1 = [self.net.node_opens(i) for i in range(len(self.hosts))]
        syn1 = self.net.dials() if self.syn_counting else None
        churn = [(o1 - o0) / (t1 - t0) for o0, o1 in zip(opens0, opens1)]
        self.idle_window = (t0, t1)
        self.churn = churn
        w = self.stats.window(t0, t1)
        self.resources("idle", w)
        busy = sum(1 for c in churn if c >= 1.0)
        self.row("idle", "new connections/s per host p50 / p99 / max", "%.3f / %.3f / %.3f" % (
            pct(churn, 50), pct(churn, 99), max(churn)), "max <= %g" % a.max_churn, max(churn) <= a.max_churn)
        self.row("idle", "hosts opening >= 1 connection/s", "%d" % busy)
        if syn0 is not None:
            # The same seen from the bridge: SYNs a host sent to other hosts (no self-dials).
            syns = [(b - a) / (t1 - t0) for a, b in zip(syn0, syn1)]
            self.row("idle", "SYNs/s per host across the bridge p50 / p99 / max", "%.3f / %.3f / %.3f" % (
                pct(syns, 50), pct(syns, 99), max(syns)))
        peers = [s.get("peerCount", 0) for s in self.watcher.statuses() if s]
        self.row("idle", "peers per host min / p50 / max", "%d / %d / %d" % (min(peers), pct(peers, 50), max(peers)))
        self.peer_flaps(t0, t1, "idle")

    def peer_flaps(self, t0, t1, scenario):
        changes = []
        for tl in self.watcher.timeline:
            pcs = [r[3] for r in tl if t0 <= r[0] <= t1]
            changes.append(sum(1 for x, y in zip(pcs, pcs[1:]) if x != y))
        self.row(scenario, "peer-count changes per host p50 / max", "%d / %d" % (pct(changes, 50), max(changes)))

    def resources(self, scenario, w):
        relays = [x for h, x in zip(self.hosts, w) if x and not h.miner]
        if not relays:
            return
        rss = [x[0] for x in relays]
        cpu = [x[1] for x in relays]
        self.row(scenario, "relay resident MiB p50 / max", "%.1f / %.1f" % (pct(rss, 50), max(rss)),
                 "<= %g" % self.args.max_relay_mb, max(rss) <= self.args.max_relay_mb)
        self.row(scenario, "relay CPU % of a core p50 / max", "%.1f / %.1f" % (pct(cpu, 50), max(cpu)))

    def restart_miners(self, mining, which=None):
        t0 = self.clock.now()
        which = sorted(self.miner_ids) if which is None else which
        before = {i: (self.watcher.statuses()[i] or {}).get("peerCount", 0) for i in which}
        for i in which:
            h = self.hosts[i]
            h.signal(signal.SIGINT, "stop")
        for i in which:
            h = self.hosts[i]
            if not h.wait_exit(20):
                self.verdict.fail("%s did not stop within 20 s of SIGINT" % h.name)
                h.signal(signal.SIGKILL, "kill")
                h.wait_exit(5)
            elif h.p.returncode != 0:
                self.verdict.fail("%s exited with status %s on SIGINT" % (h.name, h.p.returncode))
            h.mining = mining
            h.run()
        for i in which:
            if not wait_until(lambda: self.answers(i), 30, 0.1):
                self.verdict.fail("%s did not come back after its restart" % self.hosts[i].name)
        # Transfers are pushed to the peers connected at that moment, and a node that connects
        # later is not sent the ones that passed: the phase that follows waits until the
        # restarted hosts have most of their peers back.
        def peered():
            for i in which:
                st = self.answers(i)
                if not st or st.get("peerCount", 0) < max(1, before[i] // 2):
                    return False
            return True
        wait_until(peered, 15, 0.1)
        self.say("miners restarted as %s in %.1f s" % ("miners" if mining else "relays", self.clock.now() - t0))

    def send_transfer(self, i, k):
        r = subprocess.run(self.net.exec_prefix(i) + [
            self.wallet_bin, "send", "--key", self.key, "--to", self.payee, "--amount", "%d.%02d" % (1 + k, k % 100),
            "--bridge", "http://127.0.0.1:%d" % API_PORT], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            self.say("transfer %d to %s refused: %s" % (k, self.hosts[i].name, r.stderr.strip()[:200]))
            return None
        return r.stdout.strip()

    def relay(self):
        a = self.args
        self.restart_miners(True)
        t0 = self.clock.now()
        self.mark(t0, "mining")
        self.relay_t0 = t0
        sent = []          # (txid, time sent, host)
        if a.transfers:
            # Transfers from the first seconds on, spread over the first two thirds of the phase.
            gap = a.relay * 0.66 / a.transfers
            for k in range(a.transfers):
                i = self.rng.randrange(len(self.hosts))
                t = self.clock.now()
                txid = None
                try:
                    # The id is known only once the wallet prints it: watch it first by
                    # asking the mempool of the sending host right after.
                    txid = self.send_transfer(i, k)
                except subprocess.TimeoutExpired:
                    pass
                if txid:
                    self.watcher.watch_tx(txid)
                    with self.watcher.lock:
                        self.watcher.mempool_seen[txid].setdefault(i, t)
                    sent.append((txid, t, i))
                else:
                    self.verdict.fail("transfer %d to %s was refused" % (k, self.hosts[i].name))
                time.sleep(max(0.0, t + gap - self.clock.now()))
        time.sleep(max(0.0, t0 + a.relay - self.clock.now()))
        t1 = self.clock.now()
        self.relay_window = (t0, t1)
        self.watcher.unwatch_all()
        self.resources("relaying", self.stats.window(t0, t1))
        self.transfers_report(sent)
        self.converge("relaying", stop_mining=True)
        self.blocks_report(t0, self.clock.now(), "relaying")
        self.bans("relaying")

    def transfers_report(self, sent):
        if not sent:
            return
        where = self.chain_txs()
        first = self.first_seen()
        with self.watcher.lock:
            tls = [list(tl) for tl in self.watcher.timeline]
            seen_all = {txid: dict(self.watcher.mempool_seen.get(txid, {})) for txid, _, _ in sent}
        full, mined = [], []
        missing = 0
        for txid, t, _ in sent:
            seen = seen_all[txid]
            blk = where.get(txid)
            times = []
            for i, tl in enumerate(tls):
                if i in seen:
                    times.append(seen[i])
                    continue
                # Mined before it reached this host's mempool: the host has it with the block.
                reach = [r[0] for r in tl if blk and r[1] is not None and r[1] >= blk[0] and r[0] >= t]
                times.append(min(reach) if reach else None)
            if all(x is not None for x in times):
                full.append(max(times) - t)
            else:
                missing += 1
            if blk and blk[1] in first:
                mined.append(max(0.0, first[blk[1]] - t))
        self.row("transfers", "sent / at every host", "%d / %d" % (len(sent), len(full)), "all", missing == 0)
        if full:
            self.row("transfers", "to every host p50 / p99 / max s", "%.2f / %.2f / %.2f" % (
                pct(full, 50), pct(full, 99), max(full)), "p99 <= %g" % self.args.max_tx_p99,
                pct(full, 99) <= self.args.max_tx_p99)
        self.row("transfers", "mined / until mined p50 / max s", "%d / %s" % (
            len(mined), "%.2f / %.2f" % (pct(mined, 50), max(mined)) if mined else "-"))
        self.tx_figures = full

    def chain_txs(self):
        """txid -> (height, block hash) over the chain of the first miner."""
        c = self.client(sorted(self.miner_ids)[0])
        st = c.get("/status") or {}
        h = st.get("height", -1)
        where = {}
        frm = 0
        while frm <= h:
            page = c.get("/blocks?from=%d&limit=200" % frm, timeout=10)
            if not page or not page.get("blocks"):
                break
            for b in page["blocks"]:
                for t in b.get("txIds") or []:
                    where[t] = (b["height"], b["hash"])
            frm += len(page["blocks"])
        c.close()
        return where

    def first_seen(self):
        first = {}
        with self.watcher.lock:
            for tl in self.watcher.timeline:
                for t, _, hh, _ in tl:
                    if hh and (hh not in first or t < first[hh]):
                        first[hh] = t
        return first

    def blocks_report(self, t0, t1, scenario):
        """Per height of the final chain first reached after t0: the time from the first status
        read anywhere at that height until every host's height reached it. Where some host
        was read on another block of that height (two blocks sealed at once: a fork at the
        tip), also the time until every host held the final chain's block there: a host
        keeps the first of two branches of equal work, so that one waits for the next block
        mined on the winning branch and is mining luck more than relaying."""
        st = self.watcher.statuses()
        c = self.client(0)
        top = max(s.get("height", -1) for s in st if s)
        chain = []
        frm = 0
        while frm <= top:
            page = c.get("/blocks?from=%d&limit=200" % frm, timeout=10)
            if not page or not page.get("blocks"):
                break
            chain.extend(b["hash"] for b in page["blocks"])
            frm += len(page["blocks"])
        c.close()
        self.final_chain = chain
        index = {bh: k for k, bh in enumerate(chain)}
        props, forks = [], []
        with self.watcher.lock:
            tls = [list(tl) for tl in self.watcher.timeline]
        for height in range(1, len(chain)):
            # Each host's first read at this height or above (its height never goes back
            # while the blocks of the run are of one difficulty).
            reach = [next((t for t, hgt, _, _ in tl if hgt is not None and hgt >= height), None) for tl in tls]
            seen = [r for r in reach if r is not None]
            if not seen or any(r is None for r in reach):
                continue
            appear = min(seen)
            if appear < t0 or appear > t1:
                continue
            props.append((height, appear, max(reach) - appear, sorted(r - appear for r in reach)))
            other = any(hgt == height and hh != chain[height] for tl in tls for _, hgt, hh, _ in tl)
            if other:
                held = [next((t for t, _, hh, _ in tl if index.get(hh, -1) >= height), None) for tl in tls]
                if all(x is not None for x in held):
                    forks.append((height, max(held) - appear))
        self.block_props = props
        self.forks = forks
        ds = [p[2] for p in props]
        if not ds:
            self.row(scenario, "blocks measured", "0", ">= 1", False)
            return
        self.row(scenario, "blocks measured", "%d" % len(ds))
        self.row(scenario, "block to every host p50 / p99 / max s", "%.2f / %.2f / %.2f" % (
            pct(ds, 50), pct(ds, 99), max(ds)), "p99 <= %g" % self.args.max_block_p99,
            pct(ds, 99) <= self.args.max_block_p99)
        fs = [f[1] for f in forks]
        self.row(scenario, "forks at the tip / winner at every host p50 / max s", "%d%s" % (
            len(fs), " / %.2f / %.2f" % (pct(fs, 50), max(fs)) if fs else ""))

    def one_head(self):
        hs = self.watcher.heads()
        if any(h is None for h in hs):
            return None
        return len(set(h[1] for h in hs)) == 1 and hs[0]

    def stop_mining(self):
        """The miners stop one after the other: the last one seals one more block alone,
        so that two branches of equal work at the tip (a tie the rules leave standing)
        cannot outlast the mining."""
        ids = sorted(self.miner_ids)
        if len(ids) > 1:
            self.restart_miners(False, ids[1:])
        last = ids[0]
        def height():
            st = self.watcher.statuses()[last]
            return st.get("height", -1) if st else -1
        h0 = height()
        if not wait_until(lambda: height() > h0, 120, 0.1):
            self.verdict.fail("%s sealed no block alone within 120 s" % self.hosts[last].name)
        self.restart_miners(False, [last])

    def converge(self, scenario, stop_mining):
        if stop_mining:
            self.stop_mining()
        t = self.clock.now()
        ok = wait_until(self.one_head, self.args.converge, 0.2)
        hs = self.watcher.heads()
        self.row(scenario, "one head after it (s)", "%.1f" % (self.clock.now() - t) if ok else
                 "no: %d heads" % len(set(h[1] for h in hs if h)), "<= %g s" % self.args.converge, bool(ok))
        return ok

    def bans(self, scenario):
        """Every ban between the hosts counts: they are all honest, and a partition, short or
        long, is no crime of either side."""
        bucket = self.honest_bans
        seen = getattr(self, "_bans_seen", set())
        for i, s in enumerate(self.watcher.statuses()):
            for b in (s or {}).get("bans", []):
                k = (i, b.get("key"), b.get("bannedAt"))
                if k in seen:
                    continue
                seen.add(k)
                reason = b.get("reason", "").split(":")[0]
                bucket[reason] = bucket.get(reason, 0) + 1
                self.say("%s: %s banned %s: %s" % (scenario, self.hosts[i].name, b.get("ip"), b.get("reason")))
        self._bans_seen = seen
        total = sum(self.honest_bans.values())
        self.row(scenario, "bans between honest hosts", "%d%s" % (total, " (%s)" % ", ".join(
            "%s %d" % kv for kv in sorted(self.honest_bans.items())) if total else ""), "0", total == 0)

    def halves(self):
        n = len(self.hosts)
        return set(range(max(1, min(n - 1, int(round(n * self.args.split))))))

    def height_of(self, side):
        hs = self.watcher.heads()
        return max(hs[i][0] for i in side if hs[i])

    def partition(self, kind):
        """A cut of the network into two sides with a miner each (--split of the hosts on the
        first), for fewer blocks than the finality depth (short) or for more (long), healed
        while both sides mine. After a short one the network must come back to one head at
        once; after a long one the operators of the lighter side follow the README's way
        back on every host of that side."""
        side_a = self.halves()
        side_b = set(range(len(self.hosts))) - side_a
        self.restart_miners(True)
        base = max(h[0] for h in self.watcher.heads() if h)
        t0 = self.clock.now()
        self.mark(t0, "cut (%s)" % kind)
        cut = self.net.partition(side_a)
        want = FINALITY + 3
        def grown():
            return self.height_of(side_a) >= base + want and self.height_of(side_b) >= base + want
        def short_enough():
            # Both sides moved on for a while, or one of them used half the finality depth.
            # The other half is the heal's: two sides of equal height keep their own branches
            # (a host keeps the first of two of equal work) until one side's next block reaches
            # the other before that side finds one, and each such race costs a block of room.
            a_up, b_up = self.height_of(side_a) - base, self.height_of(side_b) - base
            return (a_up >= 1 and b_up >= 1 and self.clock.now() - t0 >= self.args.cut_min) or \
                max(a_up, b_up) >= FINALITY // 2
        wait_until(grown if kind == "long" else short_enough, 180 if kind == "long" else 60, 0.1)
        if kind == "long":
            # Two branches of equal work would leave no side lighter, and nobody to follow.
            wait_until(lambda: self.height_of(side_a) != self.height_of(side_b), 60, 0.05)
        ha, hb = self.height_of(side_a) - base, self.height_of(side_b) - base
        heads = self.watcher.heads()
        self.net.heal(cut)
        t1 = self.clock.now()
        self.mark(t1, "heal")
        self.say("partition (%s): cut for %.1f s, %d and %d blocks mined on the two sides; healed, miners on" % (
            kind, t1 - t0, ha, hb))
        self.row("partition %s" % kind, "cut for s / blocks on each side (%d / %d hosts)" % (
            len(side_a), len(side_b)), "%.1f / %d and %d" % (t1 - t0, ha, hb))
        if kind == "short":
            ok = wait_until(self.one_head, self.args.converge, 0.05)
            took = self.clock.now() - t1
            self.row("partition short", "one head after the heal, miners on (s)",
                     "%.1f" % took if ok else "no", "<= %g s" % self.args.max_heal, bool(ok) and took <= self.args.max_heal)
            self.converge("partition short", stop_mining=True)
            self.bans("partition short")
            return
        self.follow_heavier(side_a, side_b, heads, base, t1)

    def follow_heavier(self, side_a, side_b, heads, base, t_heal):
        """The long split: the sides refuse each other's branch, the lighter side's hosts warn
        their operators, and each operator does what the README says: stop the node, cut its
        chain back with kiv-chain truncate to the height the warning names, start it again.
        The miners go on mining all along (a miner of the lighter side is restarted as one)."""
        a_top = max((heads[i] for i in side_a if heads[i]), key=lambda h: h[0])
        b_top = max((heads[i] for i in side_b if heads[i]), key=lambda h: h[0])
        light, heavy, heavy_top = (side_a, side_b, b_top) if a_top[0] < b_top[0] else (side_b, side_a, a_top)
        if a_top[0] == b_top[0]:
            self.say("partition long: both sides at height %d; side b taken as the heavier" % a_top[0])
        heavy_host = next(i for i in sorted(heavy) if heads[i] and heads[i][1] == heavy_top[1])
        # The heavier branch from just above the height the partition started at.
        c = self.client(heavy_host)
        page = c.get("/blocks?from=%d&limit=200" % max(0, base - 2 * FINALITY), timeout=10) or {}
        c.close()
        heavy_hashes = {b["height"]: b["hash"] for b in page.get("blocks", [])}
        done = {}
        lock = threading.Lock()
        failures = []
        def operator(i):
            h = self.hosts[i]
            if not wait_until(lambda: h.truncate_to is not None, self.args.max_follow, 0.1):
                failures.append("%s: no warning naming a height to cut back to" % h.name)
                return
            to = h.truncate_to
            h.signal(signal.SIGINT, "stop")
            if not h.wait_exit(20):
                failures.append("%s did not stop within 20 s of SIGINT" % h.name)
                h.signal(signal.SIGKILL, "kill")
                h.wait_exit(5)
            r = subprocess.run([self.chain_bin, "truncate", "--data-dir", h.dir, "--to", str(to)],
                               capture_output=True, text=True, timeout=60)
            h.log.write("%7.1f kiv-chain truncate --to %d: status %d: %s%s" % (
                self.clock.now(), to, r.returncode, r.stdout, r.stderr))
            if r.returncode != 0:
                failures.append("%s: kiv-chain truncate --to %d failed: %s" % (h.name, to, r.stderr.strip()[:200]))
            with lock:
                done[i] = (to, self.clock.now())
            h.truncate_to = None
            h.run()
        threads = [threading.Thread(target=operator, args=(i,), daemon=True) for i in sorted(light)]
        for t in threads:
            t.start()
        def following():
            # Every host of the lighter side holds the heavier branch's block just above the
            # last common block its warning named.
            with lock:
                if len(done) < len(light):
                    return False
                cut = dict(done)
            for i in light:
                want = heavy_hashes.get(cut[i][0] + 1)
                if i in on_heavy or want is None:
                    continue
                cl = self.client(i)
                try:
                    got = cl.get("/blocks?from=%d&limit=1" % (cut[i][0] + 1), timeout=1.0) or {}
                finally:
                    cl.close()
                bs = got.get("blocks") or []
                if bs and bs[0].get("hash") == want:
                    on_heavy[i] = self.clock.now()
            return len(on_heavy) == len(light)
        on_heavy = {}
        ok = wait_until(following, self.args.max_follow + 60, 0.5)
        for t in threads:
            t.join(timeout=30)
        for f in failures:
            self.verdict.fail("partition long: " + f)
        took = (max(on_heavy.values()) - t_heal) if ok else None
        cuts = sorted(set(v[0] for v in done.values()))
        self.row("partition long", "lighter side: hosts / warned / cut back to", "%d / %d / %s" % (
            len(light), sum(1 for i in light if self.hosts[i].warnings), ",".join(str(x) for x in cuts)))
        self.row("partition long", "lighter side on the heavier branch / within s of the heal",
                 "%d of %d / %s" % (len(on_heavy), len(light), "%.1f" % took if took is not None else "-"),
                 "all, <= %g s" % self.args.max_follow, bool(ok) and took <= self.args.max_follow)
        self.converge("partition long", stop_mining=True)
        self.bans("partition long")

    # ---- the run ----
    def run(self):
        a = self.args
        print("netsim: %d hosts (%d miners at %g bits, %s), seed %d, output %s" % (
            a.nodes, len(self.miner_ids), a.bits, ", ".join("%s dials %d" % (
                self.hosts[i].name, len(self.dials[i])) for i in sorted(self.miner_ids)), self.seed, self.run_dir))
        self.start_all()
        self.idle()
        self.relay()
        if a.partitions in ("both", "short"):
            self.partition("short")
        if a.partitions == "both":
            self.partition("long")
        self.resources_peak()
        self.poll_period()
        self.finish()

    def poll_period(self):
        ps = list(self.watcher.periods)
        if ps:
            # The resolution of every time figure above: each host's status is read once a round.
            self.row("whole run", "status read every s p50 / p99 / max", "%.2f / %.2f / %.2f" % (
                pct(ps, 50), pct(ps, 99), max(ps)))

    def resources_peak(self):
        peaks = [h.peak_kb / 1024.0 for h in self.hosts if not h.miner]
        if peaks:
            self.row("whole run", "relay peak resident MiB (VmHWM) p50 / max", "%.1f / %.1f" % (
                pct(peaks, 50), max(peaks)), "<= %g" % self.args.max_relay_mb, max(peaks) <= self.args.max_relay_mb)

    def finish(self):
        self.watcher.stop()
        self.stats.stop()
        self.cleanup.stopping = True
        for h in self.hosts:
            h.signal(signal.SIGINT, "stop")
        for h in self.hosts:
            if h.p is not None and not h.wait_exit(20):
                h.signal(signal.SIGKILL, "kill")
                h.wait_exit(5)
        table = report.table(self.rows)
        print()
        print(table)
        with open(os.path.join(self.run_dir, "netsim.txt"), "w") as f:
            f.write(table + "\n")
        self.write_timeline(os.path.join(self.run_dir, "timeline.json"))
        png = os.path.join(self.run_dir, "netsim.png")
        why = report.picture(png, self, self.args)
        print("netsim: picture %s" % (png if not why else "not drawn (%s)" % why))


    def write_timeline(self, path):
        """Every host's head changes as the status reads saw them (time, height, head, peers),
        the phases and the blocks measured: what a fork or a slow block can be traced in."""
        with self.watcher.lock:
            tls = [list(tl) for tl in self.watcher.timeline]
        doc = {
            "hosts": [{"name": h.name, "miner": h.miner, "changes": tl} for h, tl in zip(self.hosts, tls)],
            "marks": self.marks,
            "chain": getattr(self, "final_chain", []),
            "blocks": [{"height": p[0], "first": p[1], "every": p[2]} for p in getattr(self, "block_props", [])],
            "forks": [{"height": h, "winnerEverywhere": d} for h, d in getattr(self, "forks", [])],
        }
        with open(path, "w") as f:
            json.dump(doc, f)


def main(argv):
    args = parse(argv)
    sim = Sim(args)
    try:
        sim.setup()
        sim.run()
    finally:
        sim.cleanup.run()
    failures = sim.verdict.failures
    if failures:
        print("netsim: FAIL (%d):" % len(failures))
        for f in failures:
            print("  - " + f)
        print("netsim: logs in %s" % sim.run_dir)
        return 1
    print("netsim: PASS")
    if not args.keep:
        # A pass keeps its table and picture only.
        for f in os.listdir(sim.run_dir):
            if f not in ("netsim.txt", "netsim.png", "timeline.json"):
                p = os.path.join(sim.run_dir, f)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
    print("netsim: table and picture in %s" % sim.run_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
