"""A soak of a real local network with faults (make soak; scripts/soak.sh says what it does
and which settings it reads). Run as: soak.py BUILD_DIR SOURCE_DIR."""

import collections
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Cleanup, Clock, Counters, Log, Proc, RssSampler, Verdict, core_note, http_json  # noqa: E402
from chains import chain_hashes, relation  # noqa: E402

env = os.environ.get
FAULT_SECS = float(env("KIV_SOAK_SECONDS", "150"))
SETTLE_SECS = float(env("KIV_SOAK_SETTLE", "60"))
SEED = int(env("KIV_SOAK_SEED", str(random.SystemRandom().randrange(1, 1 << 31))))
PORT_BASE = int(env("KIV_SOAK_PORT_BASE", "29400"))
HUB_BITS = env("KIV_SOAK_HUB_BITS", "23")
AUTO_BITS = env("KIV_SOAK_AUTO_BITS", "21")
RSS_LIMIT_MB = float(env("KIV_SOAK_RSS_LIMIT_MB", "256"))
STRICT = env("KIV_SOAK_STRICT", "") not in ("", "0")
KEEP = env("KIV_SOAK_KEEP", "") not in ("", "0")
SKIP = set(a.strip() for a in env("KIV_SOAK_SKIP", "").split(",") if a.strip())

# ---- ports ----
HUB_PORT = PORT_BASE
NAMES = ["seed", "m1", "m2", "fb", "z"]
P2P = {n: PORT_BASE + 1 + i for i, n in enumerate(NAMES)}
API = {n: PORT_BASE + 11 + i for i, n in enumerate(NAMES)}
HUB_URL = "http://127.0.0.1:%d" % HUB_PORT

CLOCK = Clock()
LOG = Log(CLOCK)
VERDICT = Verdict(LOG)
CLEANUP = Cleanup()
rng = random.Random(SEED)

# Set by main() from the command line and the run's folder.
BUILD = TOP = RUN = OUT_ROOT = ""
NODE = HUB = WALLET = HOSTILE = HOSTILE_IDS = HONEST_BANS = ""
SANITIZED = ""
PAYOUT = PAYEE = ""


def now():
    return CLOCK.now()


def say(msg):
    LOG.say(msg)


def fail(msg):
    VERDICT.fail(msg)


def ports_free():
    import socket
    for port in [HUB_PORT] + list(P2P.values()) + list(API.values()):
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
        except OSError:
            print("soak: port %d is busy; set KIV_SOAK_PORT_BASE to another range" % port, file=sys.stderr)
            return False
        finally:
            s.close()
    return True


def sanitizer_of(build):
    """The sanitizers a build was made with ("" for none)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for l in f:
                if l.startswith("KIV_SANITIZE:") and l.split("=", 1)[1].strip():
                    return l.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


# ---- HTTP ----
def status(name, timeout=3.0):
    return http_json("http://127.0.0.1:%d/status" % API[name], timeout)


def node_chain(name, height):
    return chain_hashes("http://127.0.0.1:%d" % API[name], height)


# ---- processes ----
stopping_all = False
crashes = []


class SoakProc(Proc):
    def __init__(self, name, role):
        Proc.__init__(self, name, RUN, CLOCK)
        self.role = role

    def argv(self):
        if self.name == "hub":
            # A member of the network: it follows the seed's chain, and after its outage goes on
            # from the network's head.
            return [HUB, "--listen", "127.0.0.1:%d" % HUB_PORT, "--difficulty-bits", HUB_BITS,
                    "--data-file", os.path.join(self.dir, "hub-chain.jsonl"),
                    "--follow", "http://127.0.0.1:%d" % API["seed"]]
        peers = ",".join("127.0.0.1:%d" % P2P[o] for o in NAMES if o != self.name)
        a = [NODE, "--seeds=", "--public", "--listen", "127.0.0.1:%d" % P2P[self.name],
             "--advertise", "127.0.0.1:%d" % P2P[self.name], "--peers", peers,
             "--bridge-api", "127.0.0.1:%d" % API[self.name], "--data-dir", self.dir,
             "--threads", "1", "--address", PAYOUT, "--worker", self.name]
        if self.role == "seed":
            a += ["--seed-only", "--hub", HUB_URL]
        elif self.role == "hybrid":
            a += ["--hub", HUB_URL, "--json"]
            if self.name == "fb":
                # Its fallback blocks weigh more than the --no-hub miner's, so that they win
                # races at the tip and make the others adopt branches.
                a += ["--mine-diff-bits", HUB_BITS]
        elif self.role == "auto":
            a += ["--no-hub", "--mine-diff-bits", AUTO_BITS]
        elif self.role == "relay":
            a += ["--seed-only", "--no-hub"]
        return a

    def on_exit(self, n, returncode, expected):
        if expected is None and not (stopping_all or CLEANUP.stopping):
            crashes.append((self.name, n, returncode))
            fail("%s (start #%d) ended on its own with status %s; see %s.log%s" %
                 (self.name, n, returncode, self.name, core_note(self, RUN)))
        elif expected == "stop" and returncode not in ((0, -15) if self.name == "hub" else (0,)):
            fail("%s did not stop cleanly on SIGINT: status %s" % (self.name, returncode))

    def on_line(self, line, n):
        t = now()
        if "chain store error" in line:
            self.events.append((t, n, "chainerr", line))
            fail("%s start #%d: %s" % (self.name, n, line.strip()))
        if any(w in line for w in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                   ": runtime error: ")):
            self.events.append((t, n, "sanitizer", line))
            fail("%s start #%d: sanitizer report: %s (see %s.log)" % (self.name, n, line.strip()[:200], self.name))
        if "BANNED peer" in line:
            self.events.append((t, n, "banline", line))
        if "[p2p-block]" in line:
            self.events.append((t, n, "sealed", line))
        if line.startswith("{"):
            try:
                ev = json.loads(line)
            except ValueError:
                return
            if ev.get("type") == "status":
                if ev.get("message") == "Autonomous P2P mode active":
                    self.events.append((t, n, "fallback", line))
                elif ev.get("p2pMode") == "hybrid":
                    self.events.append((t, n, "hubstatus", line))
            elif ev.get("type") == "block" and ev.get("p2pMode") == "autonomous":
                self.events.append((t, n, "sealed", line))
            elif ev.get("type") == "block" and ev.get("p2pMode") == "hybrid" and ev.get("blockHash"):
                self.events.append((t, n, "hubblock", (ev.get("blockHeight"), ev.get("blockHash"))))
            elif ev.get("type") == "hub_parted":
                self.events.append((t, n, "hubparted", line))
            elif ev.get("type") == "error":
                kind = expected_notice(ev.get("message", ""))
                if kind:
                    self.events.append((t, n, "notice", kind))
                    return
                self.events.append((t, n, "error", line))
                if "chain store error" not in line:
                    fail("%s start #%d: error event %s" % (self.name, n, line))


# Error events a node writes and runs on: chains that parted in the hub outage or around a
# kill meet again, and what the rules refuse there is reported, not a fault of the node. A
# block the store could not write (a full disk, a read-only file) is none of these and fails.
EXPECTED_REFUSALS = ("finality violation", "fork block", "height mismatch", "prevHash mismatch")


def expected_notice(message):
    if message.startswith("refusing a heavier chain:"):
        return "heavier chain below the checkpoint"
    if message.startswith("block #") and "accepted by the hub does not fit" in message:
        return "hub block refused by its miner's chain"
    m = re.match(r"cannot store block #\d+: (.*)", message)
    if m:
        for reason in EXPECTED_REFUSALS:
            if m.group(1).startswith(reason):
                return "block refused: " + reason
    return None


hub = None
nodes = {}
everything = []


def wait_up(name, timeout=40.0):
    """Until the node's bridge answers (its chain is loaded); False when it died or timed out."""
    pr = nodes[name]
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if not pr.alive():
            return False
        st = status(name, timeout=1.0)
        if st:
            return st
        time.sleep(0.05)
    return False


# ---- samplers ----
last_status = {}
peer_names = {}           # peer id -> "name#start"
chain_head = {}           # (name, start) -> (height, head hash) last seen
adoptions = {}            # name -> times its chain file was replaced (a branch adopted)
chain_inode = {}
ban_seen = {}             # (name, start, key) -> reason
hostile_bans, honest_bans = {}, {}
honest_examples = []
sampling = True


def hostile_ids():
    try:
        with open(HOSTILE_IDS) as f:
            return set(l.strip() for l in f if l.strip())
    except OSError:
        return set()


def status_sampler():
    while sampling:
        ids = hostile_ids()
        for name, pr in nodes.items():
            if not pr.alive():
                continue
            st = status(name, timeout=2.0)
            if not st:
                continue
            last_status[name] = (now(), st)
            peer_names[st.get("peerId")] = "%s#%d" % (name, pr.starts)
            # An adoption replaces the blocks from its fork point: the head moves to another
            # block at a height not above the one seen before (a whole rewrite also gives the
            # chain file a new inode).
            head = (st.get("height", -1), st.get("headHash", ""))
            before = chain_head.get((name, pr.starts))
            try:
                ino = os.stat(os.path.join(pr.dir, "chain.jsonl")).st_ino
                replaced = chain_inode.get(name, ino) != ino
                chain_inode[name] = ino
            except OSError:
                replaced = False
            if replaced or (before and head[0] <= before[0] and head[1] != before[1]):
                adoptions[name] = adoptions.get(name, 0) + 1
            chain_head[(name, pr.starts)] = head
            for b in st.get("bans", []):
                k = (name, pr.starts, b.get("key"))
                if k in ban_seen:
                    continue
                ban_seen[k] = b.get("reason", "")
                reason = b.get("reason", "")
                short = reason.split(":")[0] if not reason.startswith("invalid block #") else "invalid block"
                if short.startswith("forged block"):
                    short = "forged block hash/merkle"
                if short.startswith("finality violation"):
                    short = "finality violation"
                bucket = hostile_bans if b.get("peerId") in ids else honest_bans
                bucket[short] = bucket.get(short, 0) + 1
                if bucket is honest_bans:
                    line = "%.1f s: %s#%d banned %s: %s" % (now(), name, pr.starts,
                                                            peer_names.get(b.get("peerId"), b.get("peerId")), reason)
                    with open(HONEST_BANS, "a") as f:
                        f.write(line + "\n")
                    if len([e for e in honest_examples if e[0] == short]) < 2:
                        honest_examples.append((short, line))
        time.sleep(2.0)



# ---- faults ----
busy = set()
busy_lock = threading.Lock()
outage = None             # [time the hub stopped, time it came back]
protected = set()
faults_on = True
kills = Counters("moment", "append", "rewrite", "sync")
kill_notes = Counters("rewrite-hit", "append-hit", "tmp-left")
restart_counts = Counters("restarts", "failed")
broken = set()            # nodes that could not start again; left out from then on
load_times = []

def claim(candidates):
    with busy_lock:
        free = [n for n in candidates if n not in busy and n not in protected and nodes[n].alive()]
        if not free:
            return None
        n = rng.choice(free)
        busy.add(n)
        return n

def release(n):
    with busy_lock:
        busy.discard(n)

def restart(name, why):
    pr = nodes[name]
    n = pr.start()
    t = time.monotonic()
    st = wait_up(name)
    load_times.append(time.monotonic() - t)
    restart_counts.add("restarts")
    if not st:
        restart_counts.add("failed")
        broken.add(name)
        fail("%s restart #%d (%s) did not come up: %s" % (name, n, why,
             "it exited with status %s" % pr.p.returncode if not pr.alive() else "no bridge answer in 40 s"))
        return None
    return st

def kill_action(name):
    pr = nodes[name]
    before = last_status.get(name, (0, {}))[1].get("height", "?")
    mode = rng.choices(["moment", "append", "rewrite", "sync"], weights=[3, 3, 3, 2])[0]
    pid = pr.p.pid
    kill_t0 = time.time() - 1
    if mode == "moment":
        time.sleep(rng.uniform(0, 1.5))
        pr.signal(signal.SIGKILL, "kill")
        what = "killed at a random moment"
    else:
        with pr.lock:
            pr.expect_exit = "kill"
        if mode == "sync":
            # Kill, leave it down long enough to fall behind (over a few blocks full of
            # transfers, whose lines span many pages), bring it back, and kill it again in
            # the middle of catching up.
            os.kill(pid, signal.SIGKILL)
            kills.add("moment")
            pr.wait_exit(5)
            t_down = time.monotonic()
            others = [n for n in NAMES if n != name and nodes[n].alive()]
            if others:
                transfer_burst(rng.choice(others), 300)
            time.sleep(max(0.0, rng.uniform(6, 10) - (time.monotonic() - t_down)))
            if not restart(name, "before a catch-up kill"):
                return
            pid = pr.p.pid
            with pr.lock:
                pr.expect_exit = "kill"
        watch = subprocess.Popen([HOSTILE, "kill-on-write", "--pid", str(pid), "--dir", pr.dir, "--seconds",
                                  "15", "--want", mode, "--jitter-ms", "3"], stdout=subprocess.PIPE, text=True)
        if mode == "rewrite":
            # Make it adopt a branch now: kiv-hostile mines one block that outweighs the
            # node's head, and the watch kills the node as the chain file is rewritten.
            time.sleep(0.3)
            subprocess.run([HOSTILE, "heavy-branch", "--target", "127.0.0.1:%d" % P2P[name], "--bridge",
                            "127.0.0.1:%d" % API[name], "--ids-file", HOSTILE_IDS, "--check", "0"],
                           capture_output=True, text=True, timeout=60)
        out, _ = watch.communicate(timeout=30)
        what = (out.strip() or "killed").replace("pid %d " % pid, "")
        if "rewrote" in what:
            kill_notes.add("rewrite-hit")
        elif "append" in what:
            kill_notes.add("append-hit")
    kills.add(mode)
    pr.wait_exit(5)
    tmp_path = os.path.join(pr.dir, "chain.jsonl.tmp")
    tmp = os.path.exists(tmp_path) and os.stat(tmp_path).st_mtime >= kill_t0
    if tmp:
        kill_notes.add("tmp-left")
    down = rng.uniform(0.5, 4.0)
    time.sleep(down)
    st = restart(name, mode)
    if st:
        say("fault: %s %s (height %s), down %.1f s, restarted: chain loaded at height %s%s" %
            (name, what, before, down, st.get("height"), ", chain.jsonl.tmp was left behind" if tmp else ""))

def killer():
    time.sleep(rng.uniform(2, 6))
    while faults_on:
        name = claim(NAMES)
        if name:
            try:
                kill_action(name)
            finally:
                release(name)
        time.sleep(rng.uniform(3, 8))

ATTACKS = ["garbage-tcp", "garbage-tls", "size-frames", "bad-json", "flood", "silent-tcp", "silent-tls",
           "forged-block", "invalid-block", "finality-block", "competing-branch", "pex-oversized", "pex-flood",
           "getblocks-flood", "heavy-branch"]
attack_runs = []   # (attack, target, PASS/FAIL/SKIP lines)

def run_attack(attack):
    """One kiv-hostile attack against a free node; False when no node was free."""
    target = claim(NAMES)
    if not target:
        return False
    try:
        h0 = (last_status.get(target, (0, {}))[1]).get("height")
        args = [HOSTILE, attack, "--target", "127.0.0.1:%d" % P2P[target], "--bridge",
                "127.0.0.1:%d" % API[target], "--ids-file", HOSTILE_IDS]
        if attack in ("pex-flood", "getblocks-flood"):
            args += ["--seconds", "8"]
        try:
            r = subprocess.run(args, capture_output=True, text=True, timeout=90)
            lines = [l for l in r.stdout.splitlines() if l.strip()] or ["FAIL %s: no output (%s)" %
                                                                         (attack, r.stderr.strip()[:200])]
        except subprocess.TimeoutExpired:
            lines = ["FAIL %s %s: kiv-hostile did not finish in 90 s" % (attack, target)]
        st = status(target)
        for l in lines:
            tag, _, detail = l.partition(" ")
            if tag in ("PASS", "FAIL", "SKIP"):
                detail = detail.split(": ", 1)[-1]
                l_show = detail if tag == "PASS" else "%s %s" % (tag, detail)
            else:
                l_show = l
            say("hostile vs %s: %s" % (target, l_show))
            if l.startswith("FAIL"):
                fail("hostile %s against %s: %s" % (attack, target, l))
        if not st:
            fail("%s's bridge API did not answer after the %s attack" % (target, attack))
        attack_runs.append((attack, target, lines, h0, st.get("height") if st else None))
    finally:
        release(target)
    return True

cheap_due = None          # when the zero-work branch attack runs (late: it rewrites the chain)
def hostile_loop():
    time.sleep(5)
    cheap_done = False
    while faults_on:
        order = ATTACKS[:]
        rng.shuffle(order)
        for attack in order:
            if not faults_on:
                break
            if attack in SKIP:
                continue
            if not cheap_done and "cheap-branch" not in SKIP and cheap_due is not None and now() >= cheap_due:
                while faults_on and not run_attack("cheap-branch"):
                    time.sleep(1)
                cheap_done = True
            if not run_attack(attack):
                time.sleep(1)
                continue
            time.sleep(rng.uniform(0.5, 2))

transfers = Counters("sent", "refused")
wallet_n = [0]
wallet_lock = threading.Lock()

def send_transfer(node):
    with wallet_lock:
        wallet_n[0] += 1
        k = wallet_n[0]
    try:
        r = subprocess.run([WALLET, "send", "--key", os.path.join(RUN, "payout.key"), "--to", PAYEE,
                            "--amount", "%d.%02d" % (k, k % 100), "--bridge", "http://127.0.0.1:%d" % API[node]],
                           capture_output=True, text=True, timeout=30)
        ok = r.returncode == 0
    except subprocess.TimeoutExpired:
        ok = False
    transfers.add("sent" if ok else "refused")

def transfer_burst(node, count):
    """count transfers handed to one node at once, on 8 senders: the next autonomous blocks fill up."""
    def sender(n):
        for _ in range(n):
            if not nodes[node].alive():
                return
            send_transfer(node)
    ts = [threading.Thread(target=sender, args=(count // 8,)) for _ in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()

def wallet_loop():
    while faults_on:
        time.sleep(rng.uniform(1.0, 2.5))
        live = [n for n in NAMES if nodes[n].alive()]
        if not live:
            continue
        send_transfer(rng.choice(live))


def hub_json(path, timeout=3.0):
    return http_json("http://127.0.0.1:%d%s" % (HUB_PORT, path), timeout)


def main():
    global BUILD, TOP, RUN, OUT_ROOT, NODE, HUB, WALLET, HOSTILE, HOSTILE_IDS, HONEST_BANS, SANITIZED, RSS_LIMIT_MB
    global PAYOUT, PAYEE, hub, everything, stopping_all, sampling, faults_on, outage, cheap_due
    BUILD, TOP = sys.argv[1], sys.argv[2]
    OUT_ROOT = env("KIV_SOAK_OUT", os.path.join(TOP, "soak-out"))
    # A sanitizer build carries shadow memory and quarantine: its resident size says little.
    SANITIZED = sanitizer_of(BUILD)
    if SANITIZED and "KIV_SOAK_RSS_LIMIT_MB" not in os.environ:
        RSS_LIMIT_MB *= 16
    # The suite's suppressions: only OpenSSL's own (uninstrumented) synchronisation is in there.
    supp = os.path.join(TOP, "tests", "tsan.supp")
    if "thread" in SANITIZED and "TSAN_OPTIONS" not in os.environ and os.path.exists(supp):
        os.environ["TSAN_OPTIONS"] = "suppressions=%s:second_deadlock_stack=1" % supp
    RUN = os.path.join(OUT_ROOT, time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(RUN, exist_ok=True)
    NODE, HUB, WALLET, HOSTILE = (os.path.join(BUILD, b) for b in ("kiv-node", "kiv-hub", "kiv-wallet", "kiv-hostile"))
    HOSTILE_IDS = os.path.join(RUN, "hostile-ids.txt")
    open(HOSTILE_IDS, "w").close()
    HONEST_BANS = os.path.join(RUN, "honest-bans.txt")
    if not ports_free():
        return 1

    subprocess.run([WALLET, "new", "--key", os.path.join(RUN, "payout.key")], stdout=subprocess.DEVNULL, check=True)
    PAYOUT = subprocess.run([WALLET, "address", "--key", os.path.join(RUN, "payout.key")], capture_output=True,
                            text=True, check=True).stdout.strip()
    subprocess.run([WALLET, "new", "--key", os.path.join(RUN, "payee.key")], stdout=subprocess.DEVNULL, check=True)
    PAYEE = subprocess.run([WALLET, "address", "--key", os.path.join(RUN, "payee.key")], capture_output=True,
                           text=True, check=True).stdout.strip()

    hub = SoakProc("hub", "hub")
    nodes.update({"seed": SoakProc("seed", "seed"), "m1": SoakProc("m1", "hybrid"), "m2": SoakProc("m2", "hybrid"),
                  "fb": SoakProc("fb", "hybrid"), "z": SoakProc("z", "auto")})
    everything = [hub] + list(nodes.values())

    def stop_flag():
        global stopping_all
        stopping_all = True
    # No process of the soak outlives it, also after an error in this script.
    CLEANUP.add_procs(everything)
    CLEANUP.add_step(stop_flag)
    CLEANUP.install(on_interrupt=lambda: print("soak: interrupted; files in %s" % RUN))

    print("soak: build %s, output %s" % (BUILD, RUN))
    print("soak: seed %d, fault phase %.0f s, settle up to %.0f s, hub %s bits, --no-hub miner %s bits, "
          "resident size limit %.0f MiB%s" % (SEED, FAULT_SECS, SETTLE_SECS, HUB_BITS, AUTO_BITS, RSS_LIMIT_MB,
                                             " (sanitizer build: %s)" % SANITIZED if SANITIZED else ""))
    print("soak: hub %s; nodes %s" % (HUB_URL, ", ".join("%s p2p :%d api :%d" % (n, P2P[n], API[n]) for n in NAMES)))
    rss = RssSampler(everything).start()

    hub.start()
    time.sleep(0.5)
    for n in NAMES:
        nodes[n].start()
    for n in NAMES:
        if not wait_up(n):
            fail("%s did not start" % n)
    threading.Thread(target=status_sampler, daemon=True).start()
    say("network up: hub, %s" % ", ".join(NAMES))

    warm = min(20.0, FAULT_SECS / 6)
    time.sleep(warm)
    say("warm-up done: heights %s" % ", ".join("%s=%s" % (n, (status(n) or {}).get("height")) for n in NAMES))

    workers = [threading.Thread(target=f, daemon=True) for f in (killer, killer, hostile_loop, wallet_loop, wallet_loop)]
    for w in workers:
        w.start()

    # The hub outage, about a third into the fault phase. m1 is left alone through it, to see one
    # hybrid miner fall back and return within one run; fb is restarted as the hub goes away
    # (a fresh peer id, so no peer holds an old ban against it), falls back on its first turns
    # and mines heavier blocks than the --no-hub miner, which makes the others adopt branches.
    fault_t0 = now()
    cheap_due = fault_t0 + FAULT_SECS * 0.85
    outage_at = fault_t0 + FAULT_SECS * 0.3
    outage_len = max(15.0, min(40.0, FAULT_SECS * 0.2))
    outage = None
    while now() < outage_at - 12:
        time.sleep(0.5)
    with busy_lock:
        protected.update(("m1", "fb"))
    while now() < outage_at or any(n in busy for n in ("m1", "fb")):
        time.sleep(0.2)
    hub_height_before = (hub_json("/api/chain/blocks?from=0&limit=1") or {}).get("headHeight")
    m1_start = nodes["m1"].starts
    hub.signal(signal.SIGTERM, "stop")
    hub.wait_exit(10)
    outage = [now(), None]
    say("fault: hub stopped (its chain at height %s) for %.0f s" % (hub_height_before, outage_len))
    nodes["fb"].signal(signal.SIGINT, "stop")
    nodes["fb"].wait_exit(20)
    fb_start = nodes["fb"].start()
    wait_up("fb")
    say("fault: fb restarted while the hub is away")
    time.sleep(outage_len)
    hub.start()
    outage[1] = now()
    time.sleep(0.5)
    say("fault: hub back on the same data file")
    time.sleep(25)
    with busy_lock:
        protected.difference_update(("m1", "fb"))
    while now() < fault_t0 + FAULT_SECS:
        time.sleep(0.5)
    faults_on = False
    say("fault phase over; waiting for the running faults and attacks to finish")
    for w in workers:
        w.join(timeout=120)

    # ---- fallback and return ----
    def hub_hashes():
        out, frm = [], 0
        while True:
            page = hub_json("/api/chain/blocks?from=%d&limit=100" % frm, timeout=10)
            if not page or not page.get("blocks"):
                return out
            out.extend(b["hash"] for b in page["blocks"])
            frm += len(page["blocks"])

    def outage_report(name, start_no):
        """Fallback during the outage and return after it, within the node's start start_no."""
        pr = nodes[name]
        t_stop, t_back = outage
        fbk = [e for e in pr.events if e[2] == "fallback" and e[1] == start_no and t_stop <= e[0] <= t_back + 5]
        ret = [e for e in pr.events if e[2] == "hubstatus" and e[1] == start_no and e[0] > t_back]
        if pr.starts != start_no and not (fbk and ret):
            say("hub outage: %s was restarted before the outage could be watched" % name)
            return
        if fbk and ret:
            say("hub outage: %s fell back %.1f s after the hub stopped and mined in hybrid mode again %.1f s after "
                "it came back" % (name, fbk[0][0] - t_stop, ret[0][0] - t_back))
            return
        if not fbk:
            fail("hub outage: %s never reported \"Autonomous P2P mode active\" while the hub was away" % name)
            return
        # No return: the rules allow that only when the hub's blocks cannot follow the local
        # chain (a hub chain that is higher than the local one and does not extend it).
        st = status(name) or {}
        local = node_chain(name, st.get("height", -1))
        hubc = hub_hashes()
        if len(hubc) > len(local) and hubc[:len(local)] != local:
            # The hub follows the network, and a miner follows a hub that parted: neither leaves
            # a miner on its own.
            fail("hub outage: %s fell back and stayed autonomous: its chain (height %d) parted from the hub's "
                 "(height %d)" % (name, len(local) - 1, len(hubc) - 1))
            no_return.append(name)
        else:
            fail("hub outage: %s did not return to hybrid mode after the hub came back (local height %d, hub "
                 "height %d)" % (name, len(local) - 1, len(hubc) - 1))

    no_return = []
    outage_report("m1", m1_start)
    outage_report("fb", fb_start)

    # ---- settle: stop mining, restart every node as a relay, let the network settle ----
    for n in NAMES:
        if not nodes[n].alive() and n not in broken:
            restart(n, "before the settle")
    LIVE = [n for n in NAMES if n not in broken]
    if broken:
        say("left out of the settle (they cannot start): %s" % ", ".join(sorted(broken)))
    pre_heights = {n: (status(n) or {}).get("height") for n in LIVE}
    say("stopping the miners and the seed with SIGINT (heights %s)" %
        ", ".join("%s=%s" % kv for kv in pre_heights.items()))
    for n in LIVE:
        nodes[n].signal(signal.SIGINT, "stop")
    for n in LIVE:
        if not nodes[n].wait_exit(20):
            fail("%s did not stop within 20 s of SIGINT" % n)
            nodes[n].signal(signal.SIGKILL, "kill")
            nodes[n].wait_exit(5)
    for n in LIVE:
        nodes[n].role = "relay"
        nodes[n].start()
    for n in LIVE:
        if not wait_up(n):
            fail("%s did not come up as a relay for the settle" % n)

    def heads():
        out = {}
        for n in LIVE:
            st = status(n)
            if st:
                out[n] = (st.get("height"), st.get("headHash"), st.get("cumWork"), st)
        return out

    settle_t0 = now()
    final = heads()
    stable = 0
    while now() - settle_t0 < SETTLE_SECS:
        time.sleep(3)
        h = heads()
        same = len(set(v[1] for v in h.values())) == 1 and len(h) == len(LIVE)
        if same:
            final = h
            break
        stable = stable + 1 if {k: v[1] for k, v in h.items()} == {k: v[1] for k, v in final.items()} else 0
        final = h
        # Nothing moved for 30 s: the network has settled as far as its rules let it.
        if stable >= 10:
            break
    settle_secs = now() - settle_t0

    # Chains as held, to tell nodes behind on the same chain from nodes on another branch.
    chains = {n: node_chain(n, v[0]) for n, v in final.items()}
    groups = {}
    for n, v in final.items():
        groups.setdefault(v[1], []).append(n)
    def relation_of(a, b):
        return relation(chains[a], chains[b])
    behind, forks = [], []
    names = sorted(final)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            rel, k = relation_of(a, b)
            if rel == "prefix":
                lo, hi = (a, b) if len(chains[a]) < len(chains[b]) else (b, a)
                behind.append((lo, hi, len(chains[lo]) - 1, len(chains[hi]) - 1))
            elif rel == "fork":
                forks.append((a, b, k))
    connected_diff = []
    for n, v in final.items():
        for p in v[3].get("peers", []):
            other = [o for o in NAMES if p.get("listenAddr") == "127.0.0.1:%d" % P2P[o]]
            if not other or other[0] not in final or n > other[0]:
                continue
            o = final[other[0]]
            # Equal height and equal work is a tie that the rules leave standing.
            if o[1] != v[1] and not (o[0] == v[0] and o[2] == v[2]):
                connected_diff.append((n, other[0]))

    if len(final) < len(LIVE):
        fail("only %d of %d nodes answered at the end" % (len(final), len(LIVE)))
    for lo, hi, hl, hh in behind:
        fail("%s stayed at height %d on the chain that %s holds up to %d: it did not catch up" % (lo, hl, hi, hh))
    for a, b in connected_diff:
        fail("%s and %s are connected but hold different heads" % (a, b))
    if forks:
        msg = "; ".join("%s/%s fork at height %d" % f for f in forks)
        if STRICT:
            fail("the nodes did not converge on one head: %s" % msg)

    # ---- the hub's blocks and the hub's head ----
    # What the miners earned must be on the network's chain: the blocks the hub accepted from
    # them (before the outage and after it), beyond the few that lose a race at the tip.
    # The reference: the branch the most nodes hold (a node left on a branch of its own is
    # reported above).
    ref = max(final, key=lambda n: (len(groups.get(final[n][1], [])), final[n][0])) if final else None
    ref_chain = chains.get(ref, [])
    on_chain = set(ref_chain)
    accepted = {}
    for name in ("m1", "m2", "fb"):
        for e in nodes[name].events:
            if e[2] == "hubblock":
                accepted[e[3][1]] = (name, e[3][0], e[0])
    after = {h: v for h, v in accepted.items() if outage and outage[1] and v[2] > outage[1]}
    lost = [h for h in accepted if h not in on_chain]
    lost_after = [h for h in after if h not in on_chain]
    hub_accepted_figures = (len(accepted), len(lost), len(after), len(lost_after))
    if not accepted:
        fail("the hub accepted no block from the hybrid miners")
    elif len(lost) > max(2, 0.05 * len(accepted)):
        fail("%d of %d blocks the hub accepted from the hybrid miners are not on the final chain (%d of %d of "
             "those accepted after the outage)" % (len(lost), len(accepted), len(lost_after), len(after)))
    if outage and outage[1] and not after:
        fail("the hub accepted no block from the hybrid miners after its outage")
    hub_head = hub_json("/api/chain/blocks?from=0&limit=1") or {}
    if ref and hub_head.get("headHash") != final[ref][1]:
        # The hub follows the seed: give it its interval to take the last blocks.
        time.sleep(2)
        hub_head = hub_json("/api/chain/blocks?from=0&limit=1") or {}
    if ref and hub_head.get("headHash") != final[ref][1]:
        fail("the hub's head (height %s %s) is not the network's (%s at height %s %s)" % (
            hub_head.get("headHeight"), (hub_head.get("headHash") or "")[:12], ref, final[ref][0],
            (final[ref][1] or "")[:12]))
    if len(set(v[1] for v in final.values())) > 1:
        fail("the nodes ended on %d heads" % len(set(v[1] for v in final.values())))
    # Honest nodes follow the rules: a ban between them (a late block, a fork at the tip, a
    # head replaced meanwhile taken for a fault) keeps the network apart.
    if honest_bans:
        fail("honest nodes made %d bans of each other (%s; see honest-bans.txt)" % (
            sum(honest_bans.values()), ", ".join("%s %d" % kv for kv in sorted(honest_bans.items()))))

    # ---- stop ----
    hub_final = hub_head.get("headHeight")
    stopping_all = True
    for n in NAMES:
        nodes[n].signal(signal.SIGINT, "stop")
    hub.signal(signal.SIGTERM, "stop")
    for pr in everything:
        if pr.p and not pr.wait_exit(20):
            pr.signal(signal.SIGKILL, "kill")
    sampling = False
    rss.stop()
    for pr in everything:
        if pr.p is not None and pr.p.returncode not in (0, -9, -15) and pr.expect_exit == "stop":
            fail("%s exited with status %s at the end" % (pr.name, pr.p.returncode))

    # ---- figures ----
    print()
    print("soak figures (seed %d)" % SEED)
    print("  kills: %d SIGKILLs (%d at random moments, %d on an append, %d aimed at a branch rewrite, %d while "
          "catching up); %d caught a chain rewrite in progress, %d right after an append; chain.jsonl.tmp left "
          "behind %d times" % (kills.total(), kills["moment"], kills["append"], kills["rewrite"], kills["sync"],
                              kill_notes["rewrite-hit"], kill_notes["append-hit"], kill_notes["tmp-left"]))
    print("  restarts: %d, all loaded their chain file: %s; start to bridge answer %.1f s on average, %.1f s at most" %
          (restart_counts["restarts"], "yes" if restart_counts["failed"] == 0 else "NO (%d failed)" % restart_counts["failed"],
           sum(load_times) / max(1, len(load_times)), max(load_times or [0])))
    chainerr = sum(1 for pr in nodes.values() for e in pr.events if e[2] == "chainerr")
    print("  \"chain store error\" lines: %d; crashes: %d" % (chainerr, len(crashes)))
    notices = collections.Counter(e[3] for pr in nodes.values() for e in pr.events if e[2] == "notice")
    print("  refusals reported by the nodes (chains that parted meeting again): %s" %
          (", ".join("%s %d" % kv for kv in sorted(notices.items())) or "none"))
    passed = sum(1 for a in attack_runs for l in a[2] if l.startswith("PASS"))
    failed = sum(1 for a in attack_runs for l in a[2] if l.startswith("FAIL"))
    skipped = sum(1 for a in attack_runs for l in a[2] if l.startswith("SKIP"))
    print("  hostile: %d attacks run, %d checks passed, %d failed, %d skipped" % (len(attack_runs), passed, failed,
                                                                              skipped))
    print("  bans of the hostile peer by reason: %s" % (", ".join("%s %d" % kv for kv in sorted(hostile_bans.items()))
                                                        or "none"))
    print("  bans between honest nodes by reason: %s" % (", ".join("%s %d" % kv for kv in sorted(honest_bans.items()))
                                                         or "none"))
    banlines = sum(1 for pr in nodes.values() for e in pr.events if e[2] == "banline")
    for short, line in honest_examples:
        print("    e.g. %s" % line[:200])
    # Every ban of the hostile peer on a node in console mode must have its log line.
    ids = hostile_ids()
    missing = 0
    for (name, start, key), reason in ban_seen.items():
        pid = (key or "")[len("peer:"):]
        if nodes[name].name in ("m1", "m2", "fb") or not (key or "").startswith("peer:") or pid not in ids:
            continue
        if not any(e[2] == "banline" and e[1] == start and pid in e[3] for e in nodes[name].events):
            missing += 1
            fail("%s banned %s (\"%s\") without writing its \"BANNED peer\" line" % (name, pid, reason[:80]))
    print("  ban log lines (console-mode nodes seed and z): %d; hostile bans there without their line: %d" %
          (banlines, missing))
    sealed = sum(1 for pr in nodes.values() for e in pr.events if e[2] == "sealed")
    print("  autonomous blocks sealed: %d; transfers sent %d, refused %d" % (sealed, transfers["sent"],
                                                                            transfers["refused"]))
    print("  branch adoptions seen (head replaced at or below its height): %s" % (", ".join(
        "%s %d" % (n, adoptions.get(n, 0)) for n in NAMES)))
    print("  peak resident size (VmHWM): %s" % ", ".join("%s %.1f MiB" % (pr.name, pr.peak_kb / 1024.0)
                                                         for pr in everything))
    for pr in nodes.values():
        if pr.peak_kb / 1024.0 > RSS_LIMIT_MB:
            fail("%s peaked at %.1f MiB, above %.0f MiB" % (pr.name, pr.peak_kb / 1024.0, RSS_LIMIT_MB))
    print("  hub chain at the end: height %s" % hub_final)
    print("  blocks the hub accepted from the hybrid miners: %d, not on the final chain %d; after the outage %d, "
          "not on the final chain %d" % hub_accepted_figures)
    partings = sum(1 for pr in nodes.values() for e in pr.events if e[2] == "hubparted")
    print("  partings of the hub's chain reported by the miners: %d" % partings)
    print("  final heads after %.0f s of settling: %s" % (settle_secs, "; ".join(
        "%s height %s %s… work %.4g" % (n, v[0], (v[1] or "")[:12], v[2] or 0) for n, v in sorted(final.items()))))
    if len(groups) > 1:
        print("  branches at the end: %d (%s)" % (len(groups), "; ".join(",".join(sorted(g)) for g in groups.values())))
        heads_by_group = sorted(groups.values(), key=lambda g: -final[g[0]][0])
        shallow = 0
        for i, ga in enumerate(heads_by_group):
            for gb in heads_by_group[i + 1:]:
                a, b = ga[0], gb[0]
                rel, k = relation_of(a, b)
                if rel != "fork":
                    continue
                da, db = final[a][0] - k + 1, final[b][0] - k + 1
                # Within the finality depth of the lower head a heavier branch could still be
                # adopted; deeper forks are final by design.
                heal = min(da, db) <= 6
                shallow += heal
                print("    %s | %s: part at height %d, %d and %d blocks on each side%s" % (
                    ",".join(sorted(ga)), ",".join(sorted(gb)), k, da, db,
                    " (within the finality depth: a heavier-branch adoption could still join them)" if heal else ""))
        if not STRICT:
            print("  (nodes on different branches are not checked against each other: the sync rules ask a peer for "
                  "blocks from the local height + 1 and ban it when they do not link; KIV_SOAK_STRICT=1 makes "
                  "every fork a failure)")

    print()
    failures = VERDICT.failures
    if failures:
        print("soak: FAIL (%d problems):" % len(failures))
        for f in failures:
            print("  - " + f)
        print("soak: logs and chain files are in %s" % RUN)
        return 1
    print("soak: PASS")
    if KEEP:
        print("soak: files kept in %s" % RUN)
    else:
        shutil.rmtree(RUN, ignore_errors=True)
        try:
            os.rmdir(OUT_ROOT)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
