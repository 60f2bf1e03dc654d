"""The simulated network: one network namespace per host on one Linux bridge, in a private
subnet that exists only inside them; optional delay and jitter on every host's link
(vde_switch + wirefilter between two tap devices); loss and partitions as nftables rules on
the bridge. Everything made here carries the run's tag in its name, is recorded, and is
removed by close(); leftovers of runs whose process is gone are swept at the start."""

import ctypes
import os
import re
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
SUBNET = "10.77"           # 10.77.0.0/16, on the bridge only; never routed anywhere
PREFIX = "kivsim"
_libc = ctypes.CDLL(None, use_errno=True)


def sh(*argv, check=True, input=None):
    r = subprocess.run(list(argv), input=input, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r


HOSTS_PER_PREFIX = 4  # hosts of a real network sit in many /24s; nodes limit peers per prefix


def host_ip(i):
    return "%s.%d.%d" % (SUBNET, 1 + i // HOSTS_PER_PREFIX, 1 + i % HOSTS_PER_PREFIX)


def host_mac(i):
    return "02:77:00:00:%02x:%02x" % (i >> 8, i & 255)


def available():
    """Why this machine cannot run the simulation, or "" when it can."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, a bridge and veth links)"
    for tool in ("ip",):
        if sh("which", tool, check=False).returncode != 0:
            return "needs %s (iproute2)" % tool
    probe = "%s-probe-%d" % (PREFIX, os.getpid())
    r = sh("ip", "netns", "add", probe, check=False)
    if r.returncode != 0:
        return "cannot make a network namespace: %s" % r.stderr.strip()
    # Running in it needs a mount namespace whose root can be made a slave (it fails where /
    # is not a mount point: a chroot, some containers).
    r = sh("ip", "netns", "exec", probe, "true", check=False)
    sh("ip", "netns", "delete", probe, check=False)
    if r.returncode != 0:
        return "cannot run a program in a network namespace: %s" % (r.stderr.strip() or "exit %d" % r.returncode)
    return ""


def sweep_leftovers():
    """Removes namespaces, links and tables of earlier runs whose process has ended."""
    def dead(pid):
        return not os.path.exists("/proc/%s" % pid)
    for ns in sh("ip", "netns", "list", check=False).stdout.split("\n"):
        m = re.match(r"(%s-(\d+)-\S+)" % PREFIX, ns.strip())
        if m and dead(m.group(2)):
            sh("ip", "netns", "delete", m.group(1), check=False)
    for line in sh("ip", "-o", "link", "show", check=False).stdout.split("\n"):
        m = re.match(r"\d+: (ks(\d+)[a-z]\d*)[@:]", line)
        if m and dead(m.group(2)):
            sh("ip", "link", "delete", m.group(1), check=False)
    for line in sh("nft", "list", "tables", check=False).stdout.split("\n"):
        m = re.match(r"table bridge (%s_(\d+))" % PREFIX, line.strip())
        if m and dead(m.group(2)):
            sh("nft", "delete", "table", "bridge", m.group(1), check=False)


class Network:
    def __init__(self, count, run_dir, delay_ms=0.0, jitter_ms=0.0, log=print):
        self.count = count
        self.run_dir = run_dir
        self.tag = str(os.getpid())
        self.bridge = "ks%sb" % self.tag
        self.table = "%s_%s" % (PREFIX, self.tag)
        self.delay_ms, self.jitter_ms = delay_ms, jitter_ms
        self.log = log
        self.made_ns, self.made_links = [], []
        self.helpers = []          # vde_switch and wirefilter processes
        self.table_made = False
        self.lock = threading.Lock()
        self._root_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
        self._ns_fds = {}
        self.own_opens = [0] * count   # connections this program opened inside each host

    def count_own_open(self, i):
        with self.lock:
            self.own_opens[i] += 1

    def node_opens(self, i):
        """TCP connections host i opened itself (its node's dials), those of this program
        to its bridge API left out."""
        active, _ = self.tcp_opens(i)
        with self.lock:
            return active - self.own_opens[i]

    def ns(self, i):
        return "%s-%s-%d" % (PREFIX, self.tag, i)

    def exec_prefix(self, i):
        return ["ip", "netns", "exec", self.ns(i)]

    # ---- building ----
    def build(self):
        sh("ip", "link", "add", self.bridge, "type", "bridge")
        self.made_links.append(self.bridge)
        # No address on the bridge: the machine's own stack takes no part in the subnet.
        sh("ip", "link", "set", self.bridge, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        sh("ip", "link", "set", self.bridge, "up")
        batch = []
        for i in range(self.count):
            ns = self.ns(i)
            sh("ip", "netns", "add", ns)
            self.made_ns.append(ns)
            h = "ks%sh%d" % (self.tag, i)
            batch.append("link add %s type veth peer name eth0 netns %s" % (h, ns))
            self.made_links.append(h)
        sh("ip", "-batch", "-", input="\n".join(batch) + "\n")
        batch = []
        for i in range(self.count):
            h = "ks%sh%d" % (self.tag, i)
            if self.delay_ms > 0:
                self._delayed_link(i, h)
            else:
                batch.append("link set %s master %s" % (h, self.bridge))
            batch.append("link set %s up" % h)
        sh("ip", "-batch", "-", input="\n".join(batch) + "\n")
        # Inside every host: its address, loopback, and static neighbours (no ARP storms
        # among hundreds of hosts behind slow links).
        neigh = ["neigh replace %s lladdr %s dev eth0 nud permanent" % (host_ip(j), host_mac(j))
                 for j in range(self.count)]
        for i in range(self.count):
            cmds = ["link set lo up",
                    "link set eth0 address %s" % host_mac(i),
                    "addr add %s/16 dev eth0" % host_ip(i),
                    "link set eth0 up"]
            cmds += [n for j, n in enumerate(neigh) if j != i]
            sh("ip", "-n", self.ns(i), "-batch", "-", input="\n".join(cmds) + "\n")

    def _delayed_link(self, i, h):
        """host veth -> own bridge -> tap A -> vde_switch -> wirefilter -> tap B -> network bridge."""
        own, a, b = "ks%sl%d" % (self.tag, i), "ks%sa%d" % (self.tag, i), "ks%sc%d" % (self.tag, i)
        sh("ip", "link", "add", own, "type", "bridge")
        self.made_links.append(own)
        sh("ip", "link", "set", own, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        for t in (a, b):
            sh("ip", "tuntap", "add", "mode", "tap", "name", t)
            self.made_links.append(t)
        sh("ip", "link", "set", h, "master", own)
        sh("ip", "link", "set", a, "master", own)
        sh("ip", "link", "set", b, "master", self.bridge)
        for d in (own, a, b):
            sh("ip", "link", "set", d, "up")
        sock = os.path.join(self.run_dir, "vde", str(i))
        os.makedirs(os.path.dirname(sock), exist_ok=True)
        logf = open(os.path.join(self.run_dir, "vde", "%d.log" % i), "w")
        # Both read commands from a standard input that must stay open: a pipe from sleep
        # keeps it so, in a process group of their own that close() ends.
        self.helpers.append(subprocess.Popen(
            ["sh", "-c", "sleep infinity | exec vde_switch --hub --tap %s --sock %s" % (a, sock)],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT, start_new_session=True))
        ctl = os.path.join(sock, "ctl")
        for _ in range(200):
            if os.path.exists(ctl):
                break
            time.sleep(0.01)
        else:
            raise RuntimeError("vde_switch of host %d made no control socket %s" % (i, ctl))
        delay = "%g+%g" % (self.delay_ms, self.jitter_ms) if self.jitter_ms > 0 else "%g" % self.delay_ms
        self.helpers.append(subprocess.Popen(
            ["sh", "-c", "sleep infinity | exec wirefilter -v %s:tap://%s -d %s" % (sock, b, delay)],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT, start_new_session=True))

    # ---- faults ----
    def _edge_ports(self):
        """The name pattern of the network bridge's ports: a frame from a host enters the
        network bridge through one of them once (a delayed link crosses a bridge of its own
        first)."""
        return "ks%s%s*" % (self.tag, "c" if self.delay_ms > 0 else "h")

    def _nft(self, script):
        sh("nft", "-f", "-", input=script + "\n")

    def _table(self):
        if not self.table_made:
            self._nft("add table bridge %s" % self.table)
            self.table_made = True

    def set_loss(self, percent):
        """Drops that share of the TCP frames crossing the network bridge, at random."""
        self._table()
        # Only on the network bridge: a frame of a delayed link crosses the host's own bridge too.
        self._nft("add chain bridge %s loss { type filter hook forward priority 0 ; policy accept ; }\n"
                  "add rule bridge %s loss iifname \"%s\" meta l4proto tcp numgen random mod 1000 < %d drop"
                  % (self.table, self.table, self._edge_ports(), int(round(percent * 10))))

    def count_dials(self):
        """Counts, per host, the TCP connection attempts (SYN without ACK) it sends across
        the network bridge: the dials of its node, independent of any counter inside it."""
        self._table()
        lines = ["add chain bridge %s syn { type filter hook forward priority -2 ; policy accept ; }" % self.table,
                 "add rule bridge %s syn iifname != \"%s\" accept" % (self.table, self._edge_ports()),
                 "add rule bridge %s syn tcp flags & (syn | ack) != syn accept" % self.table]
        lines += ["add rule bridge %s syn ip saddr %s counter comment \"h%d\"" % (self.table, host_ip(i), i)
                  for i in range(self.count)]
        self._nft("\n".join(lines))

    def dials(self):
        """SYNs sent so far per host (count_dials must have been called)."""
        import json
        out = [0] * self.count
        r = sh("nft", "-j", "list", "chain", "bridge", self.table, "syn")
        for item in json.loads(r.stdout).get("nftables", []):
            rule = item.get("rule")
            if not rule or not str(rule.get("comment", "")).startswith("h"):
                continue
            for e in rule.get("expr", []):
                if "counter" in e:
                    out[int(rule["comment"][1:])] = e["counter"]["packets"]
        return out

    def partition(self, side_a):
        """Cuts every host in side_a off from every host outside it; returns a handle for heal().
        Only frames entering this run's network bridge are cut: a bridge-family hook sees the
        frames of every bridge on the machine, and another run uses the same addresses."""
        self._table()
        a = ", ".join(host_ip(i) for i in sorted(side_a))
        b = ", ".join(host_ip(i) for i in range(self.count) if i not in side_a)
        self.cuts = getattr(self, "cuts", 0) + 1
        name = "cut%d" % self.cuts
        ports = self._edge_ports()
        self._nft("add chain bridge %s %s { type filter hook forward priority -1 ; policy accept ; }\n"
                  "add rule bridge %s %s iifname \"%s\" ip saddr { %s } ip daddr { %s } drop\n"
                  "add rule bridge %s %s iifname \"%s\" ip saddr { %s } ip daddr { %s } drop"
                  % (self.table, name, self.table, name, ports, a, b, self.table, name, ports, b, a))
        return name

    def heal(self, name):
        self._nft("delete chain bridge %s %s" % (self.table, name))

    # ---- inside a host ----
    def enter(self, i):
        """Moves the calling thread into host i's namespace (sockets made after it live there)."""
        fd = self._ns_fds.get(i)
        if fd is None:
            with self.lock:
                fd = self._ns_fds.get(i)
                if fd is None:
                    fd = os.open("/run/netns/%s" % self.ns(i), os.O_RDONLY)
                    self._ns_fds[i] = fd
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into %s" % self.ns(i))

    def leave(self):
        _libc.setns(self._root_ns, CLONE_NEWNET)

    def tcp_opens(self, i):
        """(ActiveOpens, PassiveOpens) of host i's TCP stack."""
        self.enter(i)
        try:
            with open("/proc/thread-self/net/snmp") as f:
                rows = [l.split() for l in f if l.startswith("Tcp:")]
        finally:
            self.leave()
        head, vals = rows[0], rows[1]
        return int(vals[head.index("ActiveOpens")]), int(vals[head.index("PassiveOpens")])

    # ---- clean-up ----
    def close(self):
        for p in self.helpers:
            try:
                os.killpg(p.pid, 9)
            except OSError:
                pass
        for p in self.helpers:
            try:
                p.wait(5)
            except Exception:
                pass
        if self.table_made:
            sh("nft", "delete", "table", "bridge", self.table, check=False)
        for fd in self._ns_fds.values():
            os.close(fd)
        self._ns_fds = {}
        for ns in self.made_ns:
            sh("ip", "netns", "delete", ns, check=False)
        for l in reversed(self.made_links):
            sh("ip", "link", "delete", l, check=False)
        self.made_ns, self.made_links, self.helpers = [], [], []
