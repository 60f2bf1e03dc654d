"""Hub scenarios of a real local network (scripts/bench-hub.sh): kiv-hub, two hybrid miners and
a relay on loopback, and the p2p demo of make run. Each scenario prints its figures and PASS
or FAIL against its goal.
Run as: hub_scenarios.py BUILD_DIR [outage|flaky|unlearned|demo ...]."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

env = os.environ.get
BITS = env("KIV_HUB_BITS", "22")
OUTAGE_SECS = float(env("KIV_HUB_OUTAGE", "30"))
FLAKY_SECS = float(env("KIV_HUB_FLAKY_SECS", "120"))
FLAKY_PCT = int(env("KIV_HUB_FLAKY_PCT", "30"))
BASE = int(env("KIV_HUB_PORT_BASE", "29600"))
DEMO_RUNS = int(env("KIV_HUB_DEMO_RUNS", "10"))
DEMO_SECS = float(env("KIV_HUB_DEMO_SECS", "30"))
DEMO_CPUS = env("KIV_HUB_DEMO_CPUS", "")
NAMES = ["relay", "m1", "m2"]


def get(url, timeout=3.0):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.read().decode()
    except Exception:
        return None


def get_json(url, timeout=3.0):
    t = get(url, timeout)
    try:
        return json.loads(t) if t else None
    except ValueError:
        return None


def post_json(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.read()


class Net:
    def __init__(self, build, follow, tag):
        self.build = build
        self.follow = follow
        self.dir = tempfile.mkdtemp(prefix="kiv-hub-%s-" % tag)
        self.hub_port = BASE
        self.p2p = {n: BASE + 1 + i for i, n in enumerate(NAMES)}
        self.api = {n: BASE + 11 + i for i, n in enumerate(NAMES)}
        self.procs = {}
        self.logs = {}
        subprocess.run([os.path.join(build, "kiv-wallet"), "new", "--key", os.path.join(self.dir, "k")],
                       stdout=subprocess.DEVNULL, check=True)
        self.addr = subprocess.run([os.path.join(build, "kiv-wallet"), "address", "--key", os.path.join(self.dir, "k")],
                                   capture_output=True, text=True, check=True).stdout.strip()

    def hub_url(self):
        return "http://127.0.0.1:%d" % self.hub_port

    def start_hub(self):
        a = [os.path.join(self.build, "kiv-hub"), "--listen", "127.0.0.1:%d" % self.hub_port, "--difficulty-bits", BITS,
             "--data-file", os.path.join(self.dir, "hub.jsonl"), "--test-routes"]
        if self.follow:
            a += ["--follow", "http://127.0.0.1:%d" % self.api["relay"]]
        self.spawn("hub", a)
        deadline = time.time() + 20
        while time.time() < deadline and get_json(self.hub_url() + "/test/stats") is None:
            time.sleep(0.1)

    def spawn(self, name, argv):
        log = open(os.path.join(self.dir, name + ".log"), "ab")
        self.logs[name] = os.path.join(self.dir, name + ".log")
        self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)

    def start_nodes(self):
        for n in NAMES:
            peers = ",".join("127.0.0.1:%d" % self.p2p[o] for o in NAMES if o != n)
            a = [os.path.join(self.build, "kiv-node"), "--seeds=", "--public", "--listen", "127.0.0.1:%d" % self.p2p[n],
                 "--advertise", "127.0.0.1:%d" % self.p2p[n], "--peers", peers, "--bridge-api",
                 "127.0.0.1:%d" % self.api[n], "--data-dir", os.path.join(self.dir, n), "--hub", self.hub_url(),
                 "--json"]
            if n == "relay":
                a += ["--seed-only"]
            else:
                a += ["--address", self.addr, "--worker", n, "--threads", "1", "--mine-diff-bits", BITS]
            self.spawn(n, a)
        for n in NAMES:
            deadline = time.time() + 40
            while time.time() < deadline and self.status(n) is None:
                time.sleep(0.2)

    def stop(self, name, sig=signal.SIGTERM):
        p = self.procs.get(name)
        if p and p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()

    def stop_all(self):
        for n in list(self.procs):
            self.stop(n)

    def status(self, n):
        return get_json("http://127.0.0.1:%d/status" % self.api[n])

    def hub_head(self):
        j = get_json(self.hub_url() + "/api/chain/blocks?from=0&limit=1")
        return (j.get("headHeight"), j.get("headHash")) if j and j.get("ok") else (None, None)

    def hub_hashes(self):
        out, frm = [], 0
        while True:
            j = get_json(self.hub_url() + "/api/chain/blocks?from=%d&limit=100" % frm, 10)
            if not j or not j.get("blocks"):
                return out
            out.extend(b["hash"] for b in j["blocks"])
            frm += len(j["blocks"])

    def node_hashes(self, n):
        out, frm = [], 0
        while True:
            j = get_json("http://127.0.0.1:%d/blocks?from=%d&limit=100" % (self.api[n], frm), 10)
            if not j or not j.get("blocks"):
                return out
            out.extend(b["hash"] for b in j["blocks"])
            frm += len(j["blocks"])

    def metric(self, n, name):
        t = get("http://127.0.0.1:%d/metrics" % self.api[n]) or ""
        for line in t.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return 0.0

    def events(self, n, kind):
        out = []
        with open(self.logs[n], "rb") as f:
            for raw in f:
                line = raw.decode(errors="replace").strip()
                if not line.startswith("{"):
                    continue
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if ev.get("type") == kind:
                    out.append(ev)
        return out

    def hub_accepted(self):
        return [e for n in ("m1", "m2") for e in self.events(n, "block") if e.get("p2pMode") == "hybrid"]

    def bans(self):
        return {n: (self.status(n) or {}).get("banCount", -1) for n in NAMES}

    def one_head(self, with_hub=True):
        heads = set((self.status(n) or {}).get("headHash") for n in NAMES)
        if with_hub:
            heads.add(self.hub_head()[1])
        return len(heads) == 1 and None not in heads


def wait_one_head(net, limit, with_hub=True):
    t0 = time.time()
    while time.time() - t0 < limit:
        if net.one_head(with_hub):
            return time.time() - t0
        time.sleep(0.2)
    return None


def heads_line(net):
    hh = net.hub_head()
    return "hub %s %s; " % (hh[0], (hh[1] or "")[:10]) + "; ".join(
        "%s %s %s" % (n, (net.status(n) or {}).get("height"), ((net.status(n) or {}).get("headHash") or "")[:10])
        for n in NAMES)


def accepted_on_chain(net):
    chain = set(net.node_hashes("relay"))
    acc = net.hub_accepted()
    lost = [e for e in acc if e.get("blockHash") not in chain]
    return len(acc), len(lost)


class HubStopped:
    """the hub stopped"""

    def begin(self, net):
        self.hub_height = net.hub_head()[0]
        net.stop("hub")

    def end(self, net):
        net.start_hub()
        self.accepted_before_end = len(net.hub_accepted())


class HubFlaky:
    """a share of the hub's answers 503"""

    def __init__(self, percent):
        self.percent = percent

    def begin(self, net):
        self.hub_height = net.hub_head()[0]
        post_json(net.hub_url() + "/test/mode", {"mode": "flaky", "percent": self.percent})

    def end(self, net):
        post_json(net.hub_url() + "/test/mode", {"mode": "normal"})
        self.accepted_before_end = len(net.hub_accepted())


def run_phase(build, tag, follow, fault, secs, judge):
    """kiv-hub (following the relay, or never learning the network's blocks), two hybrid
    miners and a relay; once the chain has grown, the fault for secs seconds; then
    judge(net, fault) tells whether the scenario met its goal."""
    net = Net(build, follow, tag)
    ok = False
    try:
        net.start_hub()
        net.start_nodes()
        deadline = time.time() + 60
        while time.time() < deadline and (net.hub_head()[0] or 0) < 20:
            time.sleep(0.2)
        fault.begin(net)
        print("%s: %s for %.0f s at hub height %s (%s bits%s)" % (
            tag, fault.__doc__, secs, fault.hub_height, BITS, "" if follow else ", the hub never learns the network's"))
        time.sleep(secs)  # the fault's own length
        print("%s: as it ends: %s" % (tag, heads_line(net)))
        fault.end(net)
        ok = judge(net, fault)
        print("%s: heads %s" % (tag, heads_line(net)))
    finally:
        net.stop_all()
    print("%s: %s" % (tag, "PASS" if ok else "FAIL (files in %s)" % net.dir))
    if ok:
        shutil.rmtree(net.dir, ignore_errors=True)
    return ok


def refused_by_miners(net):
    return sum(net.metric(n, "kiv_miner_hub_blocks_refused_total") for n in ("m1", "m2"))


def judge_outage(net, fault):
    secs = wait_one_head(net, 60)
    # Then the miners go on with the hub: blocks it accepts after its return, on one head.
    t0 = time.time()
    while time.time() - t0 < 30 and len(net.hub_accepted()) <= fault.accepted_before_end:
        time.sleep(0.2)
    secs_end = wait_one_head(net, 30)
    acc, lost = accepted_on_chain(net)
    after = len(net.hub_accepted()) - fault.accepted_before_end
    bans = net.bans()
    print("outage: one head on every node and the hub %s after the return; %d hub-accepted blocks after it, then %s" % (
        "%.1f s" % secs if secs is not None else "NEVER (60 s)", after,
        "one head" if secs_end is not None else "NOT one head"))
    print("outage: hub-accepted blocks %d, not on the relay's chain %d; refused by their miner's store %d; bans %s" % (
        acc, lost, refused_by_miners(net), bans))
    return secs is not None and secs <= 10 and secs_end is not None and after > 0 and lost == 0 and \
        all(v == 0 for v in bans.values())


def judge_flaky(net, fault):
    secs = wait_one_head(net, 60)
    acc, lost = accepted_on_chain(net)
    refused = refused_by_miners(net)
    bans = net.bans()
    share = refused / acc if acc else 1.0
    print("flaky: one head %s after the hub was normal again; hub-accepted blocks %d, refused by their miner's store "
          "%d (%.2f %%), not on the final chain %d; bans %s" % (
              "%.1f s" % secs if secs is not None else "NEVER (60 s)", acc, refused, 100 * share, lost, bans))
    return secs is not None and share <= 0.01 and all(v == 0 for v in bans.values())


def judge_unlearned(net, fault):
    t0 = time.time()
    back = None
    while time.time() - t0 < 60:
        hh = net.hub_head()[1]
        if hh and all((net.status(n) or {}).get("headHash") == hh for n in ("m1", "m2")):
            back = time.time() - t0
            break
        time.sleep(0.2)
    # A second report of the same parting would come within the miners' next turns.
    time.sleep(5)
    partings = {n: [(e.get("commonHeight"), e.get("following")) for e in net.events(n, "hub_parted")]
                for n in ("m1", "m2")}
    bans = net.bans()
    print("unlearned: miners on the hub's chain %s after its return; partings reported %s (the hub's head was %s); "
          "bans %s" % ("%.1f s" % back if back is not None else "NEVER (60 s)", partings, fault.hub_height, bans))
    return back is not None and all(len(v) == 1 and v[0][0] == fault.hub_height for v in partings.values()) and \
        all(v == 0 for v in bans.values())


def outage(build):
    return run_phase(build, "outage", True, HubStopped(), OUTAGE_SECS, judge_outage)


def flaky(build):
    return run_phase(build, "flaky", True, HubFlaky(FLAKY_PCT), FLAKY_SECS, judge_flaky)


def unlearned(build):
    return run_phase(build, "unlearned", False, HubStopped(), OUTAGE_SECS, judge_unlearned)


def demo(build):
    """make run KIV_LOCAL_MODE=p2p, fresh each time, for DEMO_SECS (on the CPUs DEMO_CPUS
    when set): one head on the three nodes at the end and no bans, in every run."""
    cpus = "CPUs %s" % DEMO_CPUS if DEMO_CPUS else "all %d CPUs" % os.cpu_count()
    base = BASE + 40
    bridges = [base + 5, base + 6, base + 7]
    good = 0
    for run in range(DEMO_RUNS):
        d = tempfile.mkdtemp(prefix="kiv-demo-")
        ok = False
        e = dict(os.environ, KIV_LOCAL_MODE="p2p", KIV_LOCAL_RUN_DIR=d, KIV_LOCAL_PORT_BASE=str(base))
        argv = (["taskset", "-c", DEMO_CPUS] if DEMO_CPUS else []) + ["bash", os.path.join(TOP, "scripts", "local-net.sh"),
                                                                      build]
        with open(os.path.join(d, "demo.log"), "wb") as log:
            p = subprocess.Popen(argv, env=e, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            time.sleep(DEMO_SECS)  # the run's own length
            statuses = lambda: [get_json("http://127.0.0.1:%d/status" % b) or {} for b in bridges]
            # A block found just now is still on its way: one head within a few seconds.
            t0 = time.time()
            st = statuses()
            while time.time() - t0 < 5 and len(set(x.get("headHash") for x in st)) != 1:
                time.sleep(0.2)
                st = statuses()
            heads = set(x.get("headHash") for x in st)
            bans = [x.get("banCount", -1) for x in st]
            heights = [x.get("height") for x in st]
            ok = len(heads) == 1 and None not in heads and bans == [0, 0, 0]
            good += ok
            print("demo: run %d on %s: heights %s, %s, bans %s: %s" % (
                run + 1, cpus, heights, "one head" if len(heads) == 1 else "%d heads" % len(heads), bans,
                "ok" if ok else "FAIL (files in %s)" % d))
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if ok:
            shutil.rmtree(d, ignore_errors=True)
    print("demo: %d of %d runs of %.0f s on %s with one head and no bans: %s" % (
        good, DEMO_RUNS, DEMO_SECS, cpus, "PASS" if good == DEMO_RUNS else "FAIL"))
    return good == DEMO_RUNS


def main():
    build = os.path.abspath(sys.argv[1])
    which = sys.argv[2:] or ["outage", "flaky", "unlearned", "demo"]
    results = [globals()[w](build) for w in which]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
