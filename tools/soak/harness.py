"""A small harness for runs of real processes: a clock and a log shared by threads, counters
and a verdict under a lock, HTTP JSON reads, child processes with their log and exit watch,
resident-size sampling, and a clean-up that ends every child also when the run is
interrupted. The soak and the network simulation both build on it."""

import atexit
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time
import urllib.request


class Clock:
    """Seconds since the run began, on the monotonic clock."""

    def __init__(self):
        self.t0 = time.monotonic()

    def now(self):
        return time.monotonic() - self.t0


class Log:
    """Lines prefixed by the run's time; one writer at a time."""

    def __init__(self, clock, stream=None):
        self.clock = clock
        self.stream = stream
        self.lock = threading.Lock()

    def say(self, msg):
        with self.lock:
            out = self.stream or sys.stdout
            out.write("[%6.1f] %s\n" % (self.clock.now(), msg))
            out.flush()


class Verdict:
    """Everything that makes the run fail, in the order it was found."""

    def __init__(self, log):
        self.log = log
        self.lock = threading.Lock()
        self._failures = []

    def fail(self, msg):
        with self.lock:
            self._failures.append(msg)
        self.log.say("FAIL: " + msg)

    @property
    def failures(self):
        with self.lock:
            return list(self._failures)

    def passed(self):
        with self.lock:
            return not self._failures


class Counters:
    """Named counts that several threads add to."""

    def __init__(self, *names):
        self.lock = threading.Lock()
        self._c = {n: 0 for n in names}

    def add(self, name, n=1):
        with self.lock:
            self._c[name] = self._c.get(name, 0) + n
            return self._c[name]

    def __getitem__(self, name):
        with self.lock:
            return self._c.get(name, 0)

    def total(self):
        with self.lock:
            return sum(self._c.values())

    def snapshot(self):
        with self.lock:
            return dict(self._c)


def http_json(url, timeout=3.0, data=None):
    """The decoded JSON answer of a GET (or a POST of data), or None on any failure."""
    try:
        req = urllib.request.Request(url, data=data)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())
    except Exception:
        return None


def wait_until(pred, timeout, interval=0.05):
    """Polls pred until it returns something true (returned) or timeout seconds pass (None)."""
    until = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= until:
            return None
        time.sleep(interval)


def _core_limits():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class Proc:
    """One child process at a time under one name, restarted as often as the run wants.

    Its output goes to NAME.log in the run's folder with the run's time on each line, and
    each line is handed to on_line(line, start_no). When it ends, on_exit(start_no,
    returncode, expected) is called, where expected is None for an end nobody asked for,
    or the reason given to signal() ("kill", "stop")."""

    def __init__(self, name, run_dir, clock, workdir=None):
        self.name = name
        self.clock = clock
        self.dir = workdir or os.path.join(run_dir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.log = open(os.path.join(run_dir, name + ".log"), "a", buffering=1)
        self.p = None
        self.starts = 0
        self._expected = {}       # start number -> why its end is expected ("kill", "stop")
        self.lock = threading.Lock()
        self.events = []          # (time, start number, kind, text)
        self.peak_kb = 0
        self.start_time = 0.0
        self.last_argv = []

    # Why the end of the current start is expected (None: it is not). Kept per start, so
    # that a start that follows at once does not clear what the end of the one before meant.
    @property
    def expect_exit(self):
        return self._expected.get(self.starts)

    @expect_exit.setter
    def expect_exit(self, why):
        self._expected[self.starts] = why

    # Hooks for the users of the harness.
    def argv(self):
        raise NotImplementedError

    def on_line(self, line, n):
        pass

    def on_exit(self, n, returncode, expected):
        pass

    def alive(self):
        return self.p is not None and self.p.poll() is None

    def start(self, argv=None, prefix=(), core_dumps=True):
        """Starts the process (argv or self.argv(), run under prefix); the start's number."""
        with self.lock:
            self.starts += 1
            n = self.starts
            cmd = list(argv if argv is not None else self.argv())
            self.last_argv = cmd
            self.log.write("===== start #%d at %.1f s: %s\n" % (n, self.clock.now(), " ".join(cmd)))
            self.p = subprocess.Popen(list(prefix) + cmd, cwd=self.dir, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                      preexec_fn=_core_limits if core_dumps else None)
            self.start_time = self.clock.now()
            p = self.p
        threading.Thread(target=self._reader, args=(p, n), daemon=True).start()
        return n

    def _reader(self, p, n):
        for raw in p.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.log.write("%7.1f %s\n" % (self.clock.now(), line))
            self.on_line(line, n)
        p.wait()
        with self.lock:
            expected = self._expected.get(n)
            self.log.write("===== exit of start #%d at %.1f s: status %s\n" % (n, self.clock.now(), p.returncode))
        self.on_exit(n, p.returncode, expected)

    def signal(self, sig, why):
        """Sends sig with the reason the exit is expected; False when it was not running."""
        with self.lock:
            if not self.alive():
                return False
            self.expect_exit = why
            os.kill(self.p.pid, sig)
            return True

    def expect(self, why):
        with self.lock:
            self.expect_exit = why

    def wait_exit(self, timeout):
        try:
            self.p.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def sample_rss(self):
        """Reads VmRSS/VmHWM into peak_kb; the current VmRSS in kB, or None."""
        p = self.p
        if p is None or p.poll() is not None:
            return None
        rss = None
        try:
            with open("/proc/%d/status" % p.pid) as f:
                for l in f:
                    if l.startswith(("VmHWM:", "VmRSS:")):
                        kb = int(l.split()[1])
                        self.peak_kb = max(self.peak_kb, kb)
                        if l.startswith("VmRSS:"):
                            rss = kb
        except OSError:
            pass
        return rss

    def cpu_ticks(self):
        """User plus system clock ticks the process has used, or None."""
        p = self.p
        if p is None or p.poll() is not None:
            return None
        try:
            with open("/proc/%d/stat" % p.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            return None


def core_note(proc, run_dir):
    """A note on the core dump the process left in its folder, with a backtrace beside it."""
    cores = [f for f in os.listdir(proc.dir) if f.startswith("core")]
    if not cores:
        return ""
    core = os.path.join(proc.dir, sorted(cores)[-1])
    bt = os.path.join(run_dir, proc.name + "-backtrace.txt")
    try:
        with open(bt, "w") as f:
            subprocess.run(["gdb", "-batch", "-ex", "thread apply all bt", proc.last_argv[0], core], stdout=f,
                           stderr=subprocess.STDOUT, timeout=120)
        return "; core dump %s, backtrace in %s" % (core, bt)
    except Exception:
        return "; core dump %s" % core


class RssSampler:
    """Samples the resident size of a set of processes in a thread until stopped."""

    def __init__(self, procs, interval=0.5):
        self.procs = procs
        self.interval = interval
        self.running = True

    def start(self):
        threading.Thread(target=self._run, daemon=True).start()
        return self

    def _run(self):
        while self.running:
            for pr in list(self.procs):
                pr.sample_rss()
            time.sleep(self.interval)

    def stop(self):
        self.running = False


class Cleanup:
    """Ends every child the run started when it ends, also on an error or a signal; runs
    further clean-up steps (in reverse order of registration) after that."""

    def __init__(self):
        self.procs = []
        self.steps = []
        self.stopping = False
        self.lock = threading.Lock()
        self.done = False

    def add_procs(self, procs):
        self.procs.extend(procs)

    def add_step(self, fn):
        self.steps.append(fn)

    def kill_all(self):
        self.stopping = True
        for pr in list(self.procs):
            if pr.alive():
                try:
                    os.kill(pr.p.pid, signal.SIGKILL)
                except OSError:
                    pass

    def run(self, *_):
        with self.lock:
            if self.done:
                return
            self.done = True
        self.kill_all()
        for pr in list(self.procs):
            if pr.p is not None:
                try:
                    pr.p.wait(5)
                except Exception:
                    pass
        for fn in reversed(self.steps):
            try:
                fn()
            except Exception as e:  # clean-up goes on with the next step
                print("clean-up step failed: %s" % e, file=sys.stderr)

    def install(self, on_interrupt=None):
        """atexit plus SIGTERM and SIGINT: the children end with the run, however it ends."""
        atexit.register(self.run)

        def term(*_):
            self.run()
            sys.exit(1)

        def interrupt(*_):
            self.run()
            if on_interrupt:
                on_interrupt()
            os._exit(1)

        signal.signal(signal.SIGTERM, term)
        signal.signal(signal.SIGINT, interrupt)
