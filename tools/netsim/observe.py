"""Watching every host from outside: its bridge API (reached by entering the host's network
namespace per connection), its process's resident size and CPU time, and its TCP stack's
count of connections opened."""

import http.client
import json
import os
import threading
import time


class HostClient:
    """A kept-alive HTTP connection to one host's bridge API, made inside its namespace."""

    def __init__(self, net, i, port):
        self.net, self.i, self.port = net, i, port
        self.conn = None

    def _connect(self):
        self.net.count_own_open(self.i)
        self.net.enter(self.i)
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3)
            c.connect()
        finally:
            self.net.leave()
        return c

    def get(self, path, timeout=3.0):
        for attempt in (0, 1):
            try:
                if self.conn is None:
                    self.conn = self._connect()
                self.conn.sock.settimeout(timeout)
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                body = r.read()
                if r.status != 200:
                    return None
                return json.loads(body)
            except Exception:
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
                if attempt:
                    return None
        return None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Watcher:
    """Polls every host's /status (and /mempool when asked) on a few threads.

    timeline[i] holds (time, height, headHash, peerCount) each time one of them changed;
    last[i] is the last status; mempool_seen[txid][i] the first time host i had txid."""

    def __init__(self, net, procs, port, clock, interval=0.1, threads=16):
        self.net, self.procs, self.port, self.clock = net, procs, port, clock
        self.interval = interval
        self.n = len(procs)
        self.timeline = [[] for _ in range(self.n)]
        self.last = [None] * self.n
        self.lock = threading.Lock()
        self.watch_txs = set()
        self.mempool_seen = {}
        self.running = True
        self.periods = []     # seconds each round over a thread's hosts took, at least interval
        self.threads = [threading.Thread(target=self._run, args=(k, threads), daemon=True) for k in range(threads)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join(5)

    def _run(self, k, step):
        mine = list(range(k, self.n, step))
        clients = {i: HostClient(self.net, i, self.port) for i in mine}
        nxt = time.monotonic()
        while self.running:
            began = time.monotonic()
            for i in mine:
                if not self.procs[i].alive():
                    clients[i].close()
                    continue
                st = clients[i].get("/status", timeout=2.0)
                t = self.clock.now()
                if st:
                    self._note(i, t, st)
                if self.watch_txs:
                    mp = clients[i].get("/mempool", timeout=2.0)
                    if mp:
                        t = self.clock.now()
                        with self.lock:
                            for tx in mp.get("txs", []):
                                seen = self.mempool_seen.get(tx.get("txId"))
                                if seen is not None and i not in seen:
                                    seen[i] = t
            nxt += self.interval
            with self.lock:
                self.periods.append(max(self.interval, time.monotonic() - began))
            d = nxt - time.monotonic()
            if d > 0:
                time.sleep(d)
            else:
                nxt = time.monotonic()
        for c in clients.values():
            c.close()

    def _note(self, i, t, st):
        rec = (t, st.get("height"), st.get("headHash"), st.get("peerCount"))
        with self.lock:
            self.last[i] = st
            tl = self.timeline[i]
            if not tl or tl[-1][1:] != rec[1:]:
                tl.append(rec)

    def watch_tx(self, txid):
        with self.lock:
            self.mempool_seen.setdefault(txid, {})
            self.watch_txs.add(txid)

    def unwatch_all(self):
        with self.lock:
            self.watch_txs = set()

    def heads(self):
        with self.lock:
            return [(s.get("height"), s.get("headHash")) if s else None for s in self.last]

    def statuses(self):
        with self.lock:
            return list(self.last)


class ProcStats:
    """Resident size and CPU time of every host's process, sampled each second."""

    HZ = os.sysconf("SC_CLK_TCK")

    def __init__(self, procs, interval=1.0):
        self.procs = procs
        self.interval = interval
        self.samples = []       # (time, [rss kB or None], [cpu ticks or None])
        self.running = True

    def start(self, clock):
        self.clock = clock
        threading.Thread(target=self._run, daemon=True).start()
        return self

    def stop(self):
        self.running = False

    def _run(self):
        while self.running:
            t = self.clock.now()
            rss = [p.sample_rss() for p in self.procs]
            cpu = [p.cpu_ticks() for p in self.procs]
            self.samples.append((t, rss, cpu))
            time.sleep(self.interval)

    def window(self, t0, t1):
        """Per host: (largest RSS in MiB, CPU % of one core) between t0 and t1, or None."""
        s = [x for x in self.samples if t0 <= x[0] <= t1]
        if len(s) < 2:
            return [None] * len(self.procs)
        out = []
        for i in range(len(self.procs)):
            rss = [x[1][i] for x in s if x[1][i] is not None]
            a, b = s[0][2][i], s[-1][2][i]
            if not rss or a is None or b is None or b < a:
                out.append(None)
                continue
            out.append((max(rss) / 1024.0, 100.0 * (b - a) / self.HZ / (s[-1][0] - s[0][0])))
        return out
