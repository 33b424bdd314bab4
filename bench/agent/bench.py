"""End-to-end benchmark of the controller agent through a real broker.

A device client publishes COUNT messages under "upload/" (QoS 1) and counts
the replies of a trivial worker (a topic line and two lines), with one and
with sixteen messages in flight. References measured in the same run: the
bare loop (fork, exec the same worker, read its pipe, reap) one at a time
and sixteen at a time, and the shell pipeline a user would write instead
(mosquitto_sub -v | while read ... worker ... | mosquitto_pub -l). A last
pair of agent runs forces TCP_NODELAY onto the agent's broker socket through
an LD_PRELOAD shim, to show what Nagle's algorithm costs its small packets.
The exit status is 0 when every target is met and nothing was lost.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
import tav  # noqa: E402


def parse(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}


class Mosquitto:
    """mosquitto on a free port, logging only what matters for losses."""

    def __init__(self, work):
        self.port = tav.free_port()
        conf = os.path.join(work, "mosquitto.conf")
        tav.write_file(conf, "\n".join([
            f"listener {self.port} 127.0.0.1", "persistence false", "allow_anonymous true",
            "max_queued_messages 100000", "max_queued_bytes 0", "max_inflight_messages 20",
            "set_tcp_nodelay true",
            "log_dest stdout", "log_type error", "log_type warning", "log_type notice"]) + "\n")
        self.proc = tav.Proc(["mosquitto", "-c", conf], merge_stderr=True)
        tav.wait_until(self._up, 10, what="mosquitto")

    def _up(self):
        import socket
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def drops(self):
        return self.proc.count(r"[Dd]ropp")

    def close(self):
        self.proc.terminate(5)


def device(bins, port, count, in_flight):
    rc, out, err = tav.run([os.path.join(bins, "bench_device"), "127.0.0.1", str(port),
                            str(count), str(in_flight), "5"], timeout=600)
    if rc != 0:
        raise SystemExit(f"bench_device failed: {err.decode()}")
    return parse(out.decode())


def agent_run(bins, tavac, work, count, in_flight, preload=None):
    broker = Mosquitto(work)
    upper = tempfile.mkdtemp(prefix="sbin-", dir=work)
    shutil.copy(os.path.join(bins, "bench_worker"), os.path.join(upper, "tavapi"))
    argv = tav.ns_argv([tavac, "-S", "-l", "2", "-i", "bench-agent", "-b", "127.0.0.1",
                        "-p", str(broker.port)], overlays={"/usr/sbin": upper},
                       work=tempfile.mkdtemp(prefix="ovl-", dir=work))
    env = {"UBUS_SOCKET": os.path.join(work, "no-bus.sock")}
    if preload:
        env["LD_PRELOAD"] = preload
    agent = tav.Proc(argv, extra_env=env)
    try:
        agent.wait_for(r"(?s)(subscribed \(mid: \d+\).*){3}", 10, stream="err")
        result = device(bins, broker.port, count, in_flight)
        result["broker_drops"] = broker.drops()
        return result
    finally:
        agent.terminate(10)
        broker.close()


def bare_run(bins, count, parallel):
    rc, out, err = tav.run([os.path.join(bins, "bench_bare"), os.path.join(bins, "bench_worker"),
                            str(count), str(parallel)], timeout=600)
    if rc != 0:
        raise SystemExit(f"bench_bare failed: {err.decode()}")
    return parse(out.decode())


def shell_run(bins, work, count, in_flight):
    broker = Mosquitto(work)
    worker = os.path.join(bins, "bench_worker")
    script = (f"mosquitto_sub -h 127.0.0.1 -p {broker.port} -q 1 -v -t 'upload/#' | "
              f"while read -r topic payload; do "
              f"'{worker}' mqtt \"{{ \\\"topic\\\": \\\"$topic\\\", \\\"payload\\\": \\\"$payload\\\" }}\" "
              f"| tail -n +2; done | "
              f"mosquitto_pub -h 127.0.0.1 -p {broker.port} -q 1 -t reply/bench -l")
    pipeline = tav.Proc(["sh", "-c", script])
    try:
        time.sleep(1.0)
        result = device(bins, broker.port, count, in_flight)
        result["broker_drops"] = broker.drops()
        return result
    finally:
        pipeline.kill()
        broker.close()


def build(src, out):
    subprocess.run(["cmake", "-S", src, "-B", out, "-DTAV_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", out, "-j", str(os.cpu_count() or 2), "--target", "tavac"],
                   check=True, capture_output=True)
    bins = os.path.join(out, "bench-agent")
    os.makedirs(bins, exist_ok=True)
    subprocess.run(["cc", "-O2", "-o", os.path.join(bins, "bench_worker"),
                    os.path.join(HERE, "bench_worker.c")], check=True)
    subprocess.run(["c++", "-O2", "-std=c++17", "-o", os.path.join(bins, "bench_device"),
                    os.path.join(HERE, "bench_device.cpp"), "-lmosquitto"], check=True)
    subprocess.run(["c++", "-O2", "-std=c++17", "-o", os.path.join(bins, "bench_bare"),
                    os.path.join(HERE, "bench_bare.cpp")], check=True)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", os.path.join(bins, "nodelay_shim.so"),
                    os.path.join(HERE, "nodelay_shim.c"), "-ldl"], check=True)
    return os.path.join(out, "bin", "tavac"), bins


def line(name, r):
    lost = f" lost {int(r['lost'])}" if "lost" in r else ""
    drops = f" broker drops {int(r['broker_drops'])}" if "broker_drops" in r else ""
    return (f"{name:<28} {r['rate']:9.1f} msg/s   median {r['median_ms']:7.3f} ms   "
            f"p99 {r['p99_ms']:7.3f} ms   n {int(r['count'])}{lost}{drops}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--shell-count", type=int, default=300)
    ap.add_argument("--build", default=os.path.join(tav.SOURCE_DIR, "build", "bench-agent"))
    args = ap.parse_args()

    tavac, bins = build(tav.SOURCE_DIR, args.build)
    work = tempfile.mkdtemp(prefix="tav-bench-agent-")
    try:
        bare1 = bare_run(bins, args.count, 1)
        bare16 = bare_run(bins, args.count, 16)
        agent1 = agent_run(bins, tavac, work, args.count, 1)
        agent16 = agent_run(bins, tavac, work, args.count, 16)
        # The same agent with TCP_NODELAY forced onto its broker socket from
        # outside: shows what Nagle's algorithm costs (diagnosis only).
        shim = os.path.join(bins, "nodelay_shim.so")
        nd1 = agent_run(bins, tavac, work, args.count, 1, preload=shim)
        nd16 = agent_run(bins, tavac, work, args.count, 16, preload=shim)
        shell = shell_run(bins, work, args.shell_count, 16)
    finally:
        shutil.rmtree(work, True)

    print(f"agent benchmark on {os.cpu_count()} CPUs, {args.count} messages per agent run")
    print(line("bare loop, 1 at a time", bare1))
    print(line("bare loop, 16 at a time", bare16))
    print(line("agent, 1 in flight", agent1))
    print(line("agent, 16 in flight", agent16))
    print(line("shell pipeline, 16 in flight", shell))
    print(line("agent+NODELAY, 1 in flight", nd1))
    print(line("agent+NODELAY, 16 in flight", nd16))
    print()
    checks = [
        ("agent 1 in flight / bare loop 1 at a time", agent1["rate"] / bare1["rate"], 0.6),
        ("agent 16 in flight / agent 1 in flight", agent16["rate"] / agent1["rate"], 2.0),
        ("agent 16 in flight / shell pipeline", agent16["rate"] / shell["rate"], 10.0),
        ("agent 16 in flight / bare loop 16 at a time", agent16["rate"] / bare16["rate"], None),
        ("agent 1 in flight / shell pipeline", agent1["rate"] / shell["rate"], None),
    ]
    checks += [
        ("agent+NODELAY 1 in flight / bare loop 1", nd1["rate"] / bare1["rate"], None),
        ("agent+NODELAY 16 / agent+NODELAY 1", nd16["rate"] / nd1["rate"], None),
        ("agent+NODELAY 16 / shell pipeline", nd16["rate"] / shell["rate"], None),
        ("agent+NODELAY 16 / bare loop 16", nd16["rate"] / bare16["rate"], None),
    ]
    ok = True
    for name, ratio, target in checks:
        verdict = ""
        if target is not None:
            met = ratio >= target
            ok &= met
            verdict = f"(target >= {target}: {'met' if met else 'MISSED'})"
        print(f"{name:<46} {ratio:7.2f}  {verdict}")
    lost = int(agent1["lost"] + agent16["lost"] + shell["lost"] + nd1["lost"] + nd16["lost"])
    print(f"messages lost: {lost} (agent 1: {int(agent1['lost'])}, agent 16: "
          f"{int(agent16['lost'])}, shell: {int(shell['lost'])}, agent+NODELAY: "
          f"{int(nd1['lost'] + nd16['lost'])})")
    ok &= int(agent1["lost"] + agent16["lost"] + nd1["lost"] + nd16["lost"]) == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
