"""End-to-end benchmark of the controller agent through a real broker.

A device client publishes messages under "upload/" (QoS 1) and counts the
replies of a trivial worker (a topic line and two lines): closed loops with
one and with sixteen messages in flight, and a burst (every message
published at once). The broker runs with the package's settings
(openwrt/tav/files/mosquitto-tavac.conf; each agent with those of its own
tree) and logs to a file, from which the messages it dropped are counted.
The agent runs under the descriptor limit a service gets by default
(1,024), in a private mount namespace whose /usr/sbin/tavapi is the worker.

References measured in the same run, in the same namespace and under the
same limit: the bare spawn loop (a pipe, the worker started by the agent's
own spawn code from /usr/sbin/tavapi, its pipe read to the end, the worker
reaped) one, sixteen and as many at a time as the agent keeps in flight
during the burst; the MQTT exchange alone (bench_echo: the same library,
options and messages, the replies made without a worker), whose CPU time
added to the bare loop's is the least an agent on this library can spend
when the two halves are measured apart; the two in one loop (bench_echo
with the worker: each message answered by a worker started, read and
reaped in the exchange's own callback, one in flight), which also pays for
what one process doing both pays (the scheduler moves it to another CPU
about once a message, as it does the bare loop, and its MQTT work then
runs there with cold caches); the same loop with what every agent on
uloop must do as well (a SIGCHLD handler that wakes the loop through a pipe,
as uloop's process watching does, and the worker's exit line), the least
such an agent spends with one message in flight; and the shell pipeline a user would write instead (mosquitto_sub -v |
while read ... worker ... | mosquitto_pub -l).

The broker's settings and distance, each group runnable alone (--case):
the burst against a broker with Nagle on (mosquitto's own default, no
set_tcp_nodelay) beside the same with set_tcp_nodelay true (nagle); a
burst of 5,000 against max_inflight_messages 1, which mosquitto also
announces as its Receive Maximum: answered in full, by when, and whether
replies stopped for more than STALL_SECONDS (inflight1); a burst of 2,000
with 32 workers, the agent reaching the broker through the delay relay of
the tests at 25 ms each way while the device stays next to the broker
(distance); and what that relay adds beyond its delay (relay). Each agent
case counts lost and duplicate replies; "standard" is all of the above
the first paragraphs describe.

--compare REV builds the agent of that revision too and runs every agent
case for both, alternately, so that before and after come from one run.
The exit status is 0 when this tree's agent meets every target and loses no
message.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
import tav  # noqa: E402
from delay_relay import DelayRelay  # noqa: E402
import relay_bench  # noqa: E402

# What a procd service gets unless it asks for more.
DEFAULT_NOFILE = 1024
# Workers the burst reference keeps in flight when the agent has no bound
# of its own (the C agent of the first measurement ran 256).
DEFAULT_IN_FLIGHT = 256
# The agent's bound on workers in flight: its default, and the environment
# variable that sets it (an agent without the bound ignores it).
BOUND_SOURCE = os.path.join(tav.SOURCE_DIR, "agent", "flow_control.h")
BOUND_VARIABLE = "TAVAC_MAX_WORKERS"


def agent_bound():
    """This tree's default bound on workers in flight, or None."""
    try:
        with open(BOUND_SOURCE) as f:
            m = re.search(r"DEFAULT_MAX_WORKERS\s*=\s*(\d+)", f.read())
    except OSError:
        return None
    return int(m.group(1)) if m else None


def parse(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}


class Mosquitto:
    """mosquitto on a free port with the package's broker settings (settings:
    the file; an agent runs against those of its own tree), logging
    errors, warnings and notices (where it reports the messages it drops) to
    a file: its standard output is block-buffered into a pipe."""

    def __init__(self, work, queue=None, settings=tav.BROKER_QUEUE_CONF, without=(), extra=()):
        """without: names of settings of the file left out; extra: settings
        lines added after it."""
        self.port = tav.free_port()
        self.dir = tempfile.mkdtemp(prefix="broker-", dir=work)
        self.log = os.path.join(self.dir, "mosquitto.log")
        with open(settings) as f:
            package = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        if queue is not None:
            package = [l for l in package if not l.startswith("max_queued_")]
            package += [f"max_queued_messages {queue}", "max_queued_bytes 0"]
        package = [l for l in package if l.split()[0] not in without] + list(extra)
        conf = os.path.join(self.dir, "mosquitto.conf")
        tav.write_file(conf, "\n".join(
            [f"listener {self.port} 127.0.0.1", "persistence false", "allow_anonymous true",
             "user root", f"log_dest file {self.log}", "log_type error", "log_type warning",
             "log_type notice"] + package) + "\n")
        self.proc = tav.Proc(["mosquitto", "-c", conf], merge_stderr=True)
        tav.wait_until(self._up, 10, what="mosquitto")

    def _up(self):
        import socket
        if not self.proc.running():
            raise SystemExit("mosquitto exited:\n" + self.proc.text())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def close(self):
        """Stops the broker; gives the number of times its log reports that
        it began dropping a client's messages (it says so once a spell)."""
        self.proc.terminate(5)
        try:
            with open(self.log, errors="replace") as f:
                return len(re.findall(r"[Dd]ropp", f.read()))
        except OSError:
            return 0


class Tree:
    """An agent build: tavac from one source tree."""

    def __init__(self, label, src, out):
        self.label = label
        self.src = src
        self.out = out
        self.tavac = os.path.join(out, "bin", "tavac")
        self.broker_settings = os.path.join(src, "openwrt", "tav", "files",
                                            "mosquitto-tavac.conf")

    def build(self):
        for argv in (["cmake", "-S", self.src, "-B", self.out, "-DTAV_TESTS=OFF",
                      "-DCMAKE_BUILD_TYPE=Release"],
                     ["cmake", "--build", self.out, "-j", "6", "--target", "tavac"]):
            p = subprocess.run(argv, capture_output=True, text=True)
            if p.returncode != 0:
                raise SystemExit(f"building {self.label} failed:\n{p.stdout[-3000:]}{p.stderr}")


def build_tools(bins):
    os.makedirs(bins, exist_ok=True)
    agent = os.path.join(tav.SOURCE_DIR, "agent")
    common = os.path.join(tav.SOURCE_DIR, "common")
    subprocess.run(["cc", "-O2", "-o", os.path.join(bins, "bench_worker"),
                    os.path.join(HERE, "bench_worker.c")], check=True)
    subprocess.run(["c++", "-O2", "-std=c++17", "-o", os.path.join(bins, "bench_device"),
                    os.path.join(HERE, "bench_device.cpp"), "-lmosquitto"], check=True)
    # child_descriptors.cpp lay in agent/ in earlier trees.
    spawn = [os.path.join(d, f) for d, f in ((agent, "worker_spawn.cpp"),
                                             (agent, "child_descriptors.cpp"),
                                             (common, "child_descriptors.cpp"))
             if os.path.exists(os.path.join(d, f))]
    for name in ("bench_bare", "bench_echo"):
        subprocess.run(["c++", "-O2", "-std=c++17", "-I", agent, "-I", common, "-o",
                        os.path.join(bins, name), os.path.join(HERE, name + ".cpp")]
                       + spawn + ["-lmosquitto"], check=True)


def source_of(rev, dest):
    """The tree of git revision rev in dest, unpacked unless it is there
    already (so that its build stays current)."""
    commit = subprocess.run(["git", "-C", tav.SOURCE_DIR, "rev-parse", rev + "^{commit}"],
                            check=True, capture_output=True, text=True).stdout.strip()
    stamp = os.path.join(dest, ".bench-commit")
    if os.path.exists(stamp) and open(stamp).read() == commit:
        return dest
    shutil.rmtree(dest, True)
    os.makedirs(dest)
    archive = subprocess.run(["git", "-C", tav.SOURCE_DIR, "archive", commit], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", dest], input=archive, check=True)
    tav.write_file(stamp, commit)
    return dest


class Bench:
    def __init__(self, args, bins, work):
        self.args = args
        self.bins = bins
        self.work = work
        self.sbin = tempfile.mkdtemp(prefix="sbin-", dir=work)
        self.profiled = None  # the result of the run perf recorded
        shutil.copy(os.path.join(bins, "bench_worker"), os.path.join(self.sbin, "tavapi"))

    def ns(self, argv):
        """argv in the agent's namespace, under the agent's descriptor limit."""
        n = self.args.nofile
        return tav.ns_argv(["prlimit", f"--nofile={n}:{n}"] + argv,
                           overlays={"/usr/sbin": self.sbin},
                           work=tempfile.mkdtemp(prefix="ovl-", dir=self.work))

    def device(self, port, count, in_flight, deadline=0, idle=5):
        rc, out, err = tav.run([os.path.join(self.bins, "bench_device"), "127.0.0.1", str(port),
                                str(count), str(in_flight), str(idle), str(deadline)],
                               timeout=900)
        if rc != 0:
            raise SystemExit(f"bench_device failed: {err.decode()}")
        return parse(out.decode())

    def agent(self, tree, count, in_flight, profile=None, trace=None, broker_without=(),
              broker_extra=(), delay_ms=None, workers=None, deadline=0, idle=5):
        """The agent of tree answering count messages, in_flight at a time;
        broker_without and broker_extra change the broker's settings (see
        Mosquitto); with delay_ms, the agent reaches the broker through the
        delay relay, delay_ms each way (the device stays next to the
        broker); workers: its bound on workers in flight instead of
        --in-flight; deadline: seconds after which the device stops waiting
        (0: none); idle: seconds without an answer after which it does."""
        broker = Mosquitto(self.work, self.args.broker_queue,
                           self.args.broker_settings or tree.broker_settings,
                           without=broker_without, extra=broker_extra)
        relay = DelayRelay(broker.port, delay_ms) if delay_ms is not None else None
        port = relay.port if relay else broker.port
        argv = self.ns([tree.tavac, "-S", "-l", "2", "-i", "bench-agent", "-b", "127.0.0.1",
                        "-p", str(port)])
        agent = tav.Proc(argv, extra_env={"UBUS_SOCKET": os.path.join(self.work, "no-bus.sock"),
                                          BOUND_VARIABLE: str(workers or self.args.in_flight)})
        try:
            agent.wait_for(r"(?s)(subscribed \(mid: \d+\).*){3}", 10, stream="err")
            pid = tav.find_descendant(agent.pid, "tavac")
            idle_kb = memory(pid)["VmRSS"]
            cpu0 = cpu_seconds(pid)
            moves0 = migrations(pid)
            perf = None
            if profile:
                # The agent alone: its workers' time is their own.
                perf = tav.Proc(["perf", "record", "-q", "--no-inherit", "-F", "4999", "-g",
                                 "-o", profile, "-p", str(pid)])
                time.sleep(0.5)  # perf attached
                cpu0 = cpu_seconds(pid)
            if trace:
                # The agent's own calls, not its workers'; -yy names what
                # each descriptor is.
                perf = tav.Proc(["strace", "-qq", "-yy", "-o", trace, "-p", str(pid)])
                tav.wait_until(lambda: os.path.exists(trace), 5, what="strace attached")
                time.sleep(0.5)
            result = self.device(broker.port, count, in_flight, deadline, idle)
            # The last workers are reaped and the last acknowledgements
            # handled before the agent's time is read.
            try:
                tav.wait_until(lambda: not tav.children(pid), 5, what="workers reaped")
            except AssertionError:
                pass
            # Per message the agent got to handle (a broker that drops
            # leaves it fewer).
            result["cpu_us"] = (cpu_seconds(pid) - cpu0) / max(1, result["answered"]) * 1e6
            result["moves"] = (migrations(pid) - moves0) / max(1, result["answered"])
            if perf:
                perf.signal(signal.SIGINT)
                perf.wait(30)
                if profile:
                    self.profiled = result
            result["idle_kb"] = idle_kb
            result["peak_kb"] = memory(pid)["VmHWM"]
            result["failures"] = agent.count(r"pipe failed|fork tavapi_process failed", "err")
        finally:
            agent.terminate(10)
            if relay:
                relay.close()
            drops = broker.close()
        result["broker_drops"] = drops
        return result

    def echo(self, count, in_flight, trace=None, spawn=False, duties=False):
        """The MQTT exchange alone (bench_echo), against the package's
        broker settings of this tree; with spawn, the worker started for
        each message in the same loop, in the agent's namespace; with
        duties, a SIGCHLD handler and the exit line too."""
        broker = Mosquitto(self.work, self.args.broker_queue,
                           self.args.broker_settings or tav.BROKER_QUEUE_CONF)
        argv = [os.path.join(self.bins, "bench_echo"), "127.0.0.1", str(broker.port)]
        if spawn:
            argv = self.ns(argv + ["/usr/sbin/tavapi"] + (["--duties"] if duties else []))
        echo = tav.Proc(argv)
        try:
            echo.wait_for("subscribed", 10)
            pid = tav.find_descendant(echo.pid, "bench_echo") if spawn else echo.pid
            strace = None
            if trace:
                strace = tav.Proc(["strace", "-qq", "-yy", "-o", trace, "-p", str(pid)])
                tav.wait_until(lambda: os.path.exists(trace), 5, what="strace attached")
                time.sleep(0.5)
            cpu0 = cpu_seconds(pid)
            moves0 = migrations(pid)
            result = self.device(broker.port, count, in_flight)
            time.sleep(0.2)  # the last acknowledgements
            result["cpu_us"] = (cpu_seconds(pid) - cpu0) / max(1, result["answered"]) * 1e6
            result["moves"] = (migrations(pid) - moves0) / max(1, result["answered"])
            if strace:
                strace.signal(signal.SIGINT)
                strace.wait(30)
        finally:
            echo.terminate(5)
            broker.close()
        return result

    def bare(self, count, in_flight):
        rc, out, err = tav.run(self.ns([os.path.join(self.bins, "bench_bare"), "/usr/sbin/tavapi",
                                        str(count), str(in_flight)]), timeout=600)
        if rc != 0:
            raise SystemExit(f"bench_bare failed: {err.decode()}")
        return parse(out.decode())

    def shell(self, count, in_flight):
        broker = Mosquitto(self.work, self.args.broker_queue)
        worker = os.path.join(self.bins, "bench_worker")
        script = (f"mosquitto_sub -h 127.0.0.1 -p {broker.port} -q 1 -v -t 'upload/#' | "
                  f"while read -r topic payload; do "
                  f"'{worker}' mqtt \"{{ \\\"topic\\\": \\\"$topic\\\", \\\"payload\\\": \\\"$payload\\\" }}\" "
                  f"| tail -n +2; done | "
                  f"mosquitto_pub -h 127.0.0.1 -p {broker.port} -q 1 -t reply/bench -l")
        pipeline = tav.Proc(["sh", "-c", script])
        try:
            time.sleep(1.0)
            result = self.device(broker.port, count, in_flight)
        finally:
            pipeline.kill()
            drops = broker.close()
        result["broker_drops"] = drops
        return result


def cpu_seconds(pid):
    """CPU time the process's main thread has run, from the scheduler."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def migrations(pid):
    """Times the scheduler has moved the process's main thread to another
    CPU: after a move its caches are cold there."""
    with open(f"/proc/{pid}/sched") as f:
        for text in f:
            if text.startswith("se.nr_migrations"):
                return int(text.split(":")[1])
    return 0


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


# Counts of losses add up over the repeats; every other figure is the
# median of the repeats, each figure on its own.
SUMMED = ("lost", "failures", "broker_drops", "duplicates")


# Figures whose spread over the repeats is shown beside the median.
SPREAD = ("rate", "cpu_us")


def median_run(runs):
    out = {key: (sum if key in SUMMED else statistics.median)([r[key] for r in runs])
           for key in runs[0]}
    if len(runs) > 1:
        for key in SPREAD:
            if key in runs[0]:
                out[key + "_range"] = (min(r[key] for r in runs), max(r[key] for r in runs))
    return out


def spread(r, key, digits):
    lo_hi = r.get(key + "_range")
    return f" ({lo_hi[0]:.{digits}f}-{lo_hi[1]:.{digits}f})" if lo_hi else ""


def line(name, r, duplicates=False):
    text = (f"{name:<34} {r['rate']:8.1f}/s{spread(r, 'rate', 0)}  p50 {r['median_ms']:8.2f} ms  "
            f"p99 {r['p99_ms']:8.2f} ms")
    if r.get("first_ms"):
        text += f"  first {r['first_ms']:7.2f} ms"
    if "cpu_us" in r:
        text += f"  cpu {r['cpu_us']:6.1f}{spread(r, 'cpu_us', 0)} us/msg"
    if "moves" in r:
        text += f"  cpu moves {r['moves']:4.2f}/msg"
    if "idle_kb" in r:
        text += f"  rss {r['peak_kb'] / 1024:5.1f} MiB (idle {r['idle_kb'] / 1024:4.1f})"
    if "lost" in r:
        text += f"  lost {int(r['lost'])}"
    if r.get("failures"):
        text += f"  spawn failures {int(r['failures'])}"
    if "broker_drops" in r:
        text += f"  broker drop notices {int(r['broker_drops'])}"
    if duplicates:
        text += f"  duplicates {int(r['duplicates'])}"
    return text


# Kernel entries of the profile worth naming: the system calls the agent
# makes per message, split where the split tells something.
PROFILE_KERNEL = [
    ("__x64_sys_vfork", "vfork"), ("copy_process", "  copying the process"),
    ("wait_for_completion_state", "  waiting for the exec"), ("__x64_sys_pipe2", "pipe"),
    ("ksys_read", "read"), ("sock_write_iter", "write to the broker socket"),
    ("anon_pipe_write", "write to a pipe (standard output)"),
    ("unix_stream_sendmsg", "write to a local socket"), ("__x64_sys_close", "close"),
    ("__do_sys_wait4", "wait4"), ("__x64_sys_epoll_pwait", "epoll_wait"),
    ("__x64_sys_epoll_ctl", "epoll_ctl"), ("__x64_sys_rt_sigprocmask", "sigprocmask"),
    ("__x64_sys_fcntl", "fcntl"), ("exc_page_fault", "page faults"),
]


def print_profile(path, cpu_us):
    """The agent's CPU time by system call and by function of its own and
    of its libraries (callees included), and what that makes per message."""
    report = subprocess.run(["perf", "report", "-i", path, "--stdio", "--children", "-g", "none",
                            "--sort", "dso,sym"], capture_output=True, text=True).stdout
    kernel, user = {}, []
    for text in report.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+[\d.]+%\s+(\S+)\s+\[(.)\]\s+(.+?)\s*$", text)
        if not m:
            continue
        share, dso, sym = float(m.group(1)), m.group(2), m.group(4)
        if dso.startswith("[kernel"):
            kernel.setdefault(sym, share)
        elif (not dso.startswith(("[", "libc.", "ld-")) and share >= 0.5 and sym != "main"
              and not sym.startswith("0x")):
            user.append((share, dso, sym))
    print(f"\nwhere the agent's CPU goes during a burst ({cpu_us:.1f} us/msg in all; "
          f"callees included; {path}):")
    for sym, name in PROFILE_KERNEL:
        share = kernel.get(sym, 0.0)
        print(f"  {share:5.1f}%  {share * cpu_us / 100:6.1f} us/msg  {name}")
    for share, dso, sym in sorted(user, reverse=True)[:15]:
        print(f"  {share:5.1f}%  {share * cpu_us / 100:6.1f} us/msg  {sym} ({dso})")


def count_syscalls(path):
    """The calls of an strace -y log by name, kind of descriptor (TCP, UNIX,
    pipe, ...) and whether they failed (the error name)."""
    counts = {}
    with open(path, errors="replace") as f:
        for text in f:
            m = re.match(r"(\w+)\((?:(\d+)<([^:>]+))?", text)
            if not m or text.startswith(("---", "+++")):
                continue
            kind = m.group(3) or ""
            if kind.startswith("/"):
                kind = "file"
            err = re.search(r"= -1 (E\w+)", text)
            key = (m.group(1), kind, err.group(1) if err else "")
            counts[key] = counts.get(key, 0) + 1
    return counts


def print_syscalls(traced):
    """Per message answered, the system calls each agent made during its
    traced burst, side by side."""
    labels = list(traced)
    counts = {label: count_syscalls(path) for label, (path, _) in traced.items()}
    keys = sorted({k for c in counts.values() for k in c},
                  key=lambda k: -max(counts[l].get(k, 0) for l in labels))
    print("\nsystem calls of the agent per message during one traced burst "
          "(strace; not in the figures above):")
    print(f"  {'call':<16} {'descriptor':<12} {'error':<8}" +
          "".join(f" {l[:14]:>14}" for l in labels))
    per = {l: max(1, traced[l][1]["answered"]) for l in labels}
    for key in keys:
        row = [counts[l].get(key, 0) / per[l] for l in labels]
        if max(row) < 0.01:
            continue
        print(f"  {key[0]:<16} {key[1]:<12} {key[2]:<8}" + "".join(f" {v:14.2f}" for v in row))
    print(f"  {'all':<38}" + "".join(f" {sum(counts[l].values()) / per[l]:14.2f}"
                                     for l in labels))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=2000, help="messages per closed-loop run")
    ap.add_argument("--burst", type=int, default=2000, help="messages of the burst")
    ap.add_argument("--shell-count", type=int, default=300)
    ap.add_argument("--in-flight", type=int, default=agent_bound() or DEFAULT_IN_FLIGHT,
                    help="the agent's bound on workers in flight (set through "
                         f"{BOUND_VARIABLE}), which the burst reference keeps too; default: "
                         f"the agent's own, {DEFAULT_IN_FLIGHT} without one")
    ap.add_argument("--nofile", type=int, default=DEFAULT_NOFILE,
                    help="descriptor limit of the agent and the references")
    ap.add_argument("--broker-queue", type=int,
                    help="max_queued_messages of the broker instead of the package's")
    ap.add_argument("--broker-settings", metavar="FILE",
                    help="broker settings for every agent instead of its tree's package file")
    ap.add_argument("--repeat", type=int, default=1,
                    help="rounds of all cases; medians are shown, losses summed")
    ap.add_argument("--cpus", help="CPU list the whole benchmark is pinned to (taskset style)")
    ap.add_argument("--compare", metavar="REV",
                    help="also run the agent of git revision REV (before) beside this tree")
    ap.add_argument("--profile", action="store_true",
                    help="record this tree's agent with perf during the first burst; print where "
                         "its CPU time goes")
    ap.add_argument("--syscalls", action="store_true",
                    help="after the rounds, one more burst of each agent under strace; print the "
                         "system calls it makes per message")
    ap.add_argument("--build", default=os.path.join(tav.SOURCE_DIR, "build", "bench-agent"))
    ap.add_argument("--case", action="append", choices=CASES,
                    help="run only this group of cases (may be repeated; default: all): "
                         "standard, the closed loops, bursts and references; nagle, the burst "
                         "against a broker with Nagle on and with set_tcp_nodelay; inflight1, "
                         "a burst against max_inflight_messages 1; distance, a burst with the "
                         "broker behind the delay relay; relay, what the relay adds beyond its "
                         "delay")
    ap.add_argument("--stall-count", type=int, default=5000,
                    help="messages of the inflight1 burst")
    ap.add_argument("--stall-deadline", type=float, default=60,
                    help="seconds after which the inflight1 burst stops waiting (however "
                         "its answers come)")
    ap.add_argument("--distance-ms", type=float, default=25,
                    help="one-way delay between the agent and the broker in the distance case")
    ap.add_argument("--distance-count", type=int, default=2000,
                    help="messages of the distance burst")
    ap.add_argument("--distance-workers", type=int, default=32,
                    help=f"the agent's {BOUND_VARIABLE} in the distance case")
    ap.add_argument("--distance-deadline", type=float, default=150,
                    help="seconds after which the distance burst stops waiting")
    args = ap.parse_args()
    selected = set(args.case or CASES)
    # Stopped from outside, it still stops its brokers and agents.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    if args.cpus:
        cpus = set()
        for part in args.cpus.split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        os.sched_setaffinity(0, cpus)

    work = tempfile.mkdtemp(prefix="tav-bench-agent-")
    try:
        trees = [Tree("this tree", tav.SOURCE_DIR, args.build)]
        if args.compare:
            # Kept beside the build, where its cache expects it.
            other = args.build + "-" + re.sub(r"\W", "_", args.compare)
            trees.insert(0, Tree(args.compare, source_of(args.compare, other + "/src"),
                                 other + "/build"))
        for tree in trees:
            tree.build()
        bins = os.path.join(args.build, "tools")
        build_tools(bins)
        bench = Bench(args, bins, work)

        runs = {}
        # Rounds of every case, each agent case beside its reference, so
        # that the ratios compare runs close in time on a shared machine.
        cases = []
        if "standard" in selected:
            cases += standard_cases(args, bench, trees, runs)
        cases += setting_cases(args, bench, trees, selected)
        runs.update({name: [] for name, _ in cases})
        for i in range(args.repeat):
            for name, run in cases:
                began = time.monotonic()
                r = run()
                runs[name].append(r)
                # Each run's own figures, for the spread behind the medians.
                cpu = f"  cpu {r['cpu_us']:.1f} us/msg" if "cpu_us" in r else ""
                label = f"agent {name[0]} [{name[1]}]" if isinstance(name, tuple) else name
                print(f"round {i + 1}: {label}: {r['rate']:.1f}/s{cpu} "
                      f"({time.monotonic() - began:.0f} s)", file=sys.stderr, flush=True)
        traced = {}
        if args.syscalls:
            for t in trees:
                path = os.path.join(args.build, "burst-" + re.sub(r"\W", "_", t.label) + ".strace")
                if os.path.exists(path):
                    os.unlink(path)
                traced[t.label] = (path, bench.agent(t, args.burst, args.burst, trace=path))
            path = os.path.join(args.build, "burst-echo.strace")
            if os.path.exists(path):
                os.unlink(path)
            traced["MQTT alone"] = (path, bench.echo(args.burst, args.burst, trace=path))
        result = {name: median_run(r) for name, r in runs.items()}
    finally:
        shutil.rmtree(work, True)

    ok = True
    if "standard" in selected:
        ok &= print_standard(args, trees, result)
    ok &= print_settings(args, trees, result, selected)
    if bench.profiled:
        print_profile(os.path.join(args.build, "burst.perf"), bench.profiled["cpu_us"])
    if traced:
        print_syscalls(traced)
    return 0 if ok else 1


def standard_cases(args, bench, trees, runs):
    """The closed loops, bursts and references, as (name, run) pairs."""
    cases = [("bare 1", lambda: bench.bare(args.count, 1))]
    cases += [("echo 1", lambda: bench.echo(args.count, 1))]
    cases += [("one loop 1", lambda: bench.echo(args.count, 1, spawn=True))]
    cases += [("duties 1", lambda: bench.echo(args.count, 1, spawn=True, duties=True))]
    cases += [(("1", t.label), lambda t=t: bench.agent(t, args.count, 1)) for t in trees]
    cases += [("bare 16", lambda: bench.bare(args.count, 16))]
    cases += [(("16", t.label), lambda t=t: bench.agent(t, args.count, 16)) for t in trees]
    cases += [("bare burst", lambda: bench.bare(args.burst, args.in_flight))]
    cases += [("echo burst", lambda: bench.echo(args.burst, args.burst))]
    profile = os.path.join(args.build, "burst.perf") if args.profile else None
    cases += [(("burst", t.label), lambda t=t: bench.agent(
        t, args.burst, args.burst, profile if t is trees[-1] and not runs[("burst", t.label)]
        else None)) for t in trees]
    cases += [("shell", lambda: bench.shell(args.shell_count, 16))]
    return cases


def print_standard(args, trees, result):
    """The table and targets of the standard cases; gives whether this
    tree's agent met them."""
    bare = {1: result["bare 1"], 16: result["bare 16"]}
    bare_burst = result["bare burst"]
    echo = result["echo burst"]
    echo1 = result["echo 1"]
    one_loop = result["one loop 1"]
    duties = result["duties 1"]
    shell = result["shell"]
    agent = {c: {t.label: result[(c, t.label)] for t in trees} for c in ("1", "16", "burst")}

    pinned = f", pinned to CPUs {args.cpus}" if args.cpus else ""
    print(f"agent benchmark on {os.cpu_count()} CPUs{pinned}, descriptor limit {args.nofile}, "
          f"{args.count} messages per closed loop, burst of {args.burst}, "
          f"{args.repeat} round(s): medians, losses summed")
    print(line("bare spawn, 1 in flight", bare[1]))
    print(line("bare spawn, 16 in flight", bare[16]))
    print(line(f"bare spawn, {args.in_flight} in flight", bare_burst))
    print(line("MQTT exchange alone, 1 in flight", echo1))
    print(line("MQTT exchange alone, burst", echo))
    print(line("spawn and MQTT in one loop, 1 in flight", one_loop))
    print(line("  with SIGCHLD handler and exit line", duties))
    print(line("shell pipeline, 16 in flight", shell))
    for tree in trees:
        tag = f" [{tree.label}]" if len(trees) > 1 else ""
        print(line(f"agent, 1 in flight{tag}", agent["1"][tree.label]))
        print(line(f"agent, 16 in flight{tag}", agent["16"][tree.label]))
        print(line(f"agent, burst{tag}", agent["burst"][tree.label]))

    ok = True
    for tree in trees:
        a1, a16, burst = (agent[c][tree.label] for c in ("1", "16", "burst"))
        print(f"\ntargets, {tree.label}:")
        checks = [
            (f"agent burst / bare spawn {args.in_flight} in flight, throughput",
             burst["rate"] / bare_burst["rate"], ">=", 0.9),
            (f"agent burst / bare spawn {args.in_flight} in flight, CPU per message",
             burst["cpu_us"] / bare_burst["cpu_us"], "<=", 1.2),
            ("agent 16 in flight / agent 1 in flight", a16["rate"] / a1["rate"], ">=", 2.0),
            ("agent 1 in flight / bare spawn 1 in flight", a1["rate"] / bare[1]["rate"], ">=",
             0.6),
            ("agent 16 in flight / shell pipeline", a16["rate"] / shell["rate"], ">=", 10.0),
            ("agent 16 in flight / bare spawn 16 in flight", a16["rate"] / bare[16]["rate"],
             None, None),
            ("agent 1 in flight / (bare spawn + MQTT exchange alone), CPU per message",
             a1["cpu_us"] / (bare[1]["cpu_us"] + echo1["cpu_us"]), "<=", 1.1),
            ("agent 1 in flight / spawn and MQTT in one loop, CPU per message",
             a1["cpu_us"] / one_loop["cpu_us"], None, None),
            ("agent 1 in flight / the same with SIGCHLD and exit line, CPU per message",
             a1["cpu_us"] / duties["cpu_us"], "<=", 1.1),
            ("agent burst / (bare spawn + MQTT exchange alone), CPU per message",
             burst["cpu_us"] / (bare_burst["cpu_us"] + echo["cpu_us"]), "<=", 1.1),
        ]
        for name, ratio, how, target in checks:
            verdict = ""
            if target is not None:
                met = ratio >= target if how == ">=" else ratio <= target
                # A burst that lost messages meets no target: its rate counts
                # the answered ones only, its CPU is spent on fewer workers.
                met &= not ("burst" in name and burst["lost"])
                ok &= met or tree is not trees[-1]
                verdict = f"(target {how} {target}: {'met' if met else 'MISSED'})"
            print(f"  {name:<66} {ratio:6.2f}  {verdict}")
        lost = {c: int(agent[c][tree.label]["lost"]) for c in ("1", "16", "burst")}
        print(f"  messages lost: {sum(lost.values())} (1 in flight {lost['1']}, "
              f"16 in flight {lost['16']}, burst {lost['burst']})")
        ok &= sum(lost.values()) == 0 or tree is not trees[-1]
    return ok


# Groups of cases that --case selects.
CASES = ("standard", "nagle", "inflight1", "distance", "relay")
# Without it mosquitto leaves Nagle's algorithm on its sockets.
NODELAY = "set_tcp_nodelay"
# A stall: no reply at all for longer than this, in seconds.
STALL_SECONDS = 2.0


def setting_cases(args, bench, trees, selected):
    """The cases of the broker's settings and distance, as (name, run)
    pairs: the burst against a broker with Nagle on and the same with
    set_tcp_nodelay; a larger burst against max_inflight_messages 1; a
    burst with the broker behind the delay relay; and what the relay adds."""
    cases = []
    if "nagle" in selected:
        cases += [(("nagle on", t.label), lambda t=t: bench.agent(
            t, args.burst, args.burst, broker_without=(NODELAY,))) for t in trees]
        cases += [(("nodelay", t.label), lambda t=t: bench.agent(
            t, args.burst, args.burst, broker_without=(NODELAY,),
            broker_extra=(f"{NODELAY} true",))) for t in trees]
    if "inflight1" in selected:
        cases += [(("inflight 1", t.label), lambda t=t: bench.agent(
            t, args.stall_count, args.stall_count, broker_extra=("max_inflight_messages 1",),
            deadline=args.stall_deadline, idle=args.stall_deadline)) for t in trees]
    if "distance" in selected:
        cases += [(("distance", t.label), lambda t=t: bench.agent(
            t, args.distance_count, args.distance_count, delay_ms=args.distance_ms,
            workers=args.distance_workers, deadline=args.distance_deadline)) for t in trees]
    if "relay" in selected:
        cases += [("relay", lambda: relay_bench.measure(2000, args.distance_ms))]
    return cases


def print_settings(args, trees, result, selected):
    """The table and targets of the broker-setting cases; gives whether
    this tree's agent met them."""
    if not selected & {"nagle", "inflight1", "distance", "relay"}:
        return True
    agent_cases = selected & {"nagle", "inflight1", "distance"}
    if agent_cases:
        print(f"\nbroker settings and distance: each case a burst (every message published at "
              f"once) of the agent through mosquitto with the package's settings and the one "
              f"named; {args.repeat} round(s): medians, losses summed")
    for tree in trees:
        tag = f" [{tree.label}]" if len(trees) > 1 else ""
        r = lambda c: result[(c, tree.label)]  # noqa: E731
        if "nagle" in selected:
            print(line(f"burst {args.burst}, broker Nagle on{tag}", r("nagle on"), True))
            print(line(f"burst {args.burst}, broker {NODELAY}{tag}", r("nodelay"), True))
        if "inflight1" in selected:
            print(line(f"burst {args.stall_count}, max_inflight 1{tag}", r("inflight 1"), True))
        if "distance" in selected:
            print(line(f"burst {args.distance_count}, broker {args.distance_ms:g} ms away, "
                       f"{args.distance_workers} workers{tag}", r("distance"), True))
    if "relay" in selected:
        print(relay_bench.report(result["relay"]))

    ok = True
    for tree in trees if agent_cases else []:
        r = lambda c: result[(c, tree.label)]  # noqa: E731
        print(f"\nbroker-setting targets, {tree.label}:")
        checks = []
        if "nagle" in selected:
            on, off = r("nagle on"), r("nodelay")
            checks.append((f"burst, broker Nagle on / with {NODELAY}, throughput",
                           f"{on['rate'] / off['rate']:6.2f}", on["rate"] / off["rate"] >= 0.9,
                           ">= 0.9, nothing lost or doubled", (on, off)))
        if "inflight1" in selected:
            s = r("inflight 1")
            gap = s["max_gap_ms"] / 1000
            stalled = gap > STALL_SECONDS
            checks.append((
                f"max_inflight 1: answered of {args.stall_count}, last reply, longest gap",
                f"{int(s['answered'])}, {s['last_ms'] / 1000:.1f} s, {gap:.1f} s "
                f"({'STALLED' if stalled else 'no stall'})",
                not stalled, f"all, no gap over {STALL_SECONDS:g} s", (s,)))
        if "distance" in selected:
            d = r("distance")
            # mosquitto takes at most max_inflight_messages (20 unless
            # set) of a client's publications ahead of their
            # acknowledgements: one window a round trip, and the worker
            # prints two lines a message.
            window = 20 / (2 * args.distance_ms / 1000)
            checks.append((f"broker {args.distance_ms:g} ms away, {args.distance_workers} "
                           "workers, throughput", f"{d['rate']:6.1f}/s (the broker's window of "
                           f"20 a round trip allows {window:.0f} publications/s, "
                           f"{window / 2:.0f} messages/s with two lines each: "
                           f"{d['rate'] / (window / 2):.0%} of it)", d["rate"] >= 300,
                           ">= 300/s, nothing lost or doubled", (d,)))
        for name, value, met, target, runs in checks:
            # Nothing may be lost or doubled on the way.
            met &= all(not x["lost"] and not x["duplicates"] for x in runs)
            ok &= met or tree is not trees[-1]
            print(f"  {name:<66} {value}  (target {target}: {'met' if met else 'MISSED'})")
    return ok


if __name__ == "__main__":
    sys.exit(main())
