"""What the delay relay of the tests (tests/harness/delay_relay.py) adds
beyond its delay at the message rates of the agent's cases: small records
sent at a fixed rate to an echo server and back, straight to it and
through the relay (each record crosses the relay twice, once each way);
the round trip through the relay less the straight one and less two
delays, halved, is what the relay adds one way. The relay's own CPU time
is read from /proc.

Alone: python3 bench/agent/relay_bench.py [--rate N] [--delay-ms MS]
"""

import argparse
import asyncio
import os
import socket
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "harness"))
from delay_relay import DelayRelay  # noqa: E402

# A record: sequence number, padding; about the size of an upload and its
# acknowledgement.
RECORD = 100


async def _echo(reader, writer):
    writer.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP,
                                                         socket.TCP_NODELAY, 1)
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
    except (asyncio.CancelledError, ConnectionError):
        pass  # the run is over
    writer.close()


async def _round_trips(port, rate, seconds):
    """Round trips in seconds of records sent at rate a second for seconds
    to the echo behind port, in order of sending."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP,
                                                         socket.TCP_NODELAY, 1)
    count = int(rate * seconds)
    sent = [0.0] * count
    back = [0.0] * count

    async def receive():
        for i in range(count):
            data = await reader.readexactly(RECORD)
            back[struct.unpack_from("!I", data)[0]] = time.monotonic()

    receiving = asyncio.ensure_future(receive())
    start = time.monotonic()
    pad = b"\0" * (RECORD - 4)
    for i in range(count):
        due = start + i / rate
        wait = due - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        sent[i] = time.monotonic()
        writer.write(struct.pack("!I", i) + pad)
    await asyncio.wait_for(receiving, 30)
    writer.close()
    return [b - s for s, b in zip(sent, back)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def measure(rate=2000, delay_ms=25.0, seconds=5.0):
    """{"straight": round trips, "relay": round trips, "added_ms": one-way
    figures, "cpu": share of one CPU the relay took}"""

    async def run():
        server = await asyncio.start_server(_echo, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        try:
            straight = await _round_trips(port, rate, seconds)
            with DelayRelay(port, delay_ms) as relay:
                cpu0, t0 = cpu_seconds(relay.pid), time.monotonic()
                through = await _round_trips(relay.port, rate, seconds)
                cpu = (cpu_seconds(relay.pid) - cpu0) / (time.monotonic() - t0)
        finally:
            server.close()
            await server.wait_closed()
        return straight, through, cpu

    straight, through, cpu = asyncio.run(run())
    base = statistics.median(straight)
    added = [(t - base) / 2 * 1e3 - delay_ms for t in through]
    return {"rate": rate, "delay_ms": delay_ms, "count": len(through),
            "straight_p50_ms": base * 1e3, "straight_p99_ms": percentile(straight, 0.99) * 1e3,
            "added_p50_ms": percentile(added, 0.5), "added_p99_ms": percentile(added, 0.99),
            "added_max_ms": max(added), "added_min_ms": min(added), "cpu": cpu}


def report(r):
    return (f"delay relay at {r['rate']} records/s each way, {r['delay_ms']:g} ms: added one way "
            f"beyond the delay p50 {r['added_p50_ms']:.2f} ms, p99 {r['added_p99_ms']:.2f} ms, "
            f"max {r['added_max_ms']:.2f} ms, min {r['added_min_ms']:.2f} ms "
            f"(straight round trip p50 {r['straight_p50_ms']:.2f} ms, "
            f"p99 {r['straight_p99_ms']:.2f} ms); relay CPU {r['cpu'] * 100:.0f}% of one")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rate", type=int, default=2000, help="records a second, each way")
    ap.add_argument("--delay-ms", type=float, default=25.0)
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    print(report(measure(args.rate, args.delay_ms, args.seconds)))


if __name__ == "__main__":
    main()
