"""A loopback TCP relay that puts a fixed one-way delay into each direction,
and a link that a test can cut.

It listens on a loopback port and connects each client it accepts to the
target port. Every chunk it reads is written to the other side DELAY after
it was read, in order: a stream of chunks arrives DELAY later each, at the
rate it was sent (the delays overlap, they do not add up). Both sides have
TCP_NODELAY, so the relay holds nothing back of its own. An end of stream
(FIN) is passed on DELAY later, after the data before it; a reset (RST) of
either side resets the other at once, as a broken path loses what it
carried.

A cut resets every connection at once and, for as long as asked, refuses
new ones (the port stays the relay's, so a reconnect sees ECONNREFUSED, not
another server). With a delay of 0 the relay is just that cuttable link.

As a module: DelayRelay(target_port, delay_ms) runs the relay as a process
of its own (its timing then does not share the test's interpreter), with
.port, .cut(refuse_s), .stats() and .close(). As a script:

    python3 tests/harness/delay_relay.py --to PORT [--delay-ms MS] [--port PORT]

prints "listening PORT" and then reads commands on standard input, one a
line, each answered with one line:
    cut [SECONDS]   reset all connections, refuse new ones for SECONDS
                    (default 0); answers "cut N" with N connections reset
    stats           answers "stats accepted=A open=O refused=R"
End of input, SIGTERM or SIGINT stop it (what is still open is reset);
SIGUSR1 is "cut" with --refuse-ms.
"""

import argparse
import asyncio
import os
import signal
import socket
import struct
import subprocess
import sys

# Bytes one direction of a connection holds before the relay stops reading
# from its source (the source's writes then back up into its own socket).
# At 2,000 messages a second of a few hundred bytes, 25 ms of delay holds
# about 15 KiB; the bound is there for bulk senders and stuck receivers,
# and still lets 10 MB/s through at 25 ms.
BUFFER_BOUND = 256 * 1024
# Most bytes taken from a socket in one read.
CHUNK = 64 * 1024
# Connections relayed at once; a client beyond them is reset at once (the
# tests and benchmarks open a few).
MAX_CONNECTIONS = 64


def _nodelay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _close(sock, reset):
    """Closes sock; with reset, with an RST instead of a FIN."""
    if reset:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    sock.close()


class _Link:
    """One accepted client and its connection to the target. The task that
    runs it owns both sockets and closes them when it ends: normally after
    both ends of stream have passed, with RSTs when either side failed or
    the link was cut (its task cancelled)."""

    def __init__(self, relay, client):
        self.relay = relay
        self.client = client
        self.task = None

    async def run(self):
        loop = asyncio.get_running_loop()
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        upstream.setblocking(False)
        pipes = []
        reset = True
        try:
            _nodelay(self.client)
            _nodelay(upstream)
            await loop.sock_connect(upstream, (self.relay.host, self.relay.target))
            pipes = [asyncio.ensure_future(self._pipe(self.client, upstream)),
                     asyncio.ensure_future(self._pipe(upstream, self.client))]
            done, _ = await asyncio.wait(pipes, return_when=asyncio.FIRST_EXCEPTION)
            # Both streams ended cleanly, or one failed: the other is reset.
            reset = any(p.exception() for p in done)
        except OSError:
            pass  # the target refuses: the client is reset
        finally:
            for p in pipes:
                p.cancel()
            await asyncio.gather(*pipes, return_exceptions=True)
            _close(upstream, reset)
            _close(self.client, reset)
            self.relay.links.discard(self)

    async def _pipe(self, src, dst):
        """src to dst, each chunk DELAY after it was read, in order, with
        at most BUFFER_BOUND bytes (and one read) held."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()
        room = asyncio.Event()
        room.set()
        held = 0

        async def read():
            nonlocal held
            while True:
                await room.wait()
                data = await loop.sock_recv(src, CHUNK)
                queue.put_nowait((loop.time() + self.relay.delay, data))
                if not data:
                    return
                held += len(data)
                if held >= BUFFER_BOUND:
                    room.clear()

        async def write():
            nonlocal held
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                await loop.sock_sendall(dst, data)
                held -= len(data)
                if held < BUFFER_BOUND:
                    room.set()

        halves = [asyncio.ensure_future(read()), asyncio.ensure_future(write())]
        try:
            done, _ = await asyncio.wait(halves, return_when=asyncio.FIRST_EXCEPTION)
            for half in done:
                half.result()  # a failed read or write fails the pipe
        finally:
            for half in halves:
                half.cancel()
            await asyncio.gather(*halves, return_exceptions=True)


class Relay:
    """The relay inside a running asyncio loop: start(), cut(), stop()."""

    def __init__(self, target, delay_s=0.0, port=0, host="127.0.0.1"):
        self.host = host
        self.target = target
        self.delay = delay_s
        self.port = port
        self.links = set()
        self.accepted = 0
        self.refused = 0
        self._server = None
        # While refusing: a socket bound to the port but not listening, so
        # that connections are refused and nobody else takes the port.
        self._hold = None
        self._reopen = None

    @staticmethod
    def _socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.setblocking(False)
        return s

    def start(self):
        listener = self._socket()
        listener.bind((self.host, self.port))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        if self._hold is not None:
            self._hold.close()
            self._hold = None
        self._server = asyncio.ensure_future(self._serve(listener))

    async def _serve(self, listener):
        loop = asyncio.get_running_loop()
        try:
            while True:
                client, _ = await loop.sock_accept(listener)
                if len(self.links) >= MAX_CONNECTIONS:
                    self.refused += 1
                    _close(client, True)
                    continue
                self.accepted += 1
                client.setblocking(False)
                link = _Link(self, client)
                self.links.add(link)
                link.task = asyncio.ensure_future(link.run())
        finally:
            listener.close()

    async def cut(self, refuse_s=0.0):
        """Resets every connection; refuses new ones for refuse_s seconds
        (counted from now, also when it was refusing already). Gives the
        number of connections reset."""
        loop = asyncio.get_running_loop()
        if refuse_s > 0:
            if self._hold is None:
                self._hold = self._socket()
                self._hold.bind((self.host, self.port))
                self._server.cancel()
                await asyncio.gather(self._server, return_exceptions=True)
            if self._reopen is not None:
                self._reopen.cancel()
            self._reopen = loop.call_later(refuse_s, self.start)
        links = list(self.links)
        for link in links:
            link.task.cancel()
        await asyncio.gather(*(link.task for link in links), return_exceptions=True)
        return len(links)

    async def stop(self):
        if self._reopen is not None:
            self._reopen.cancel()
        if self._hold is not None:
            self._hold.close()
            self._hold = None
        if self._server is not None:
            self._server.cancel()
            await asyncio.gather(self._server, return_exceptions=True)
        await self.cut()

    def stats(self):
        return f"stats accepted={self.accepted} open={len(self.links)} refused={self.refused}"


async def _main(args):
    loop = asyncio.get_running_loop()
    relay = Relay(args.to, args.delay_ms / 1000.0, args.port)
    relay.start()
    print(f"listening {relay.port}", flush=True)
    done = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    loop.add_signal_handler(
        signal.SIGUSR1, lambda: asyncio.ensure_future(relay.cut(args.refuse_ms / 1000.0)))
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def commands():
        while True:
            line = await reader.readline()
            if not line:
                return
            words = line.decode(errors="replace").split()
            try:
                if words[:1] == ["cut"] and len(words) <= 2:
                    n = await relay.cut(float(words[1]) if len(words) == 2 else 0.0)
                    answer = f"cut {n}"
                elif words == ["stats"]:
                    answer = relay.stats()
                else:
                    answer = "error unknown command: " + " ".join(words)
            except ValueError:
                answer = "error bad number: " + " ".join(words)
            print(answer, flush=True)

    control = asyncio.ensure_future(commands())
    stopped = asyncio.ensure_future(done.wait())
    await asyncio.wait([control, stopped], return_when=asyncio.FIRST_COMPLETED)
    control.cancel()
    stopped.cancel()
    await relay.stop()


class DelayRelay:
    """The relay as a process of its own, in front of 127.0.0.1:target_port.
    .port is where to connect; stopped by close() (or the with block)."""

    def __init__(self, target_port, delay_ms=0.0, port=0):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--to", str(target_port),
             "--delay-ms", str(delay_ms), "--port", str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if first[:1] != ["listening"]:
            self.close()
            raise RuntimeError(f"delay relay did not start: {first}")
        self.port = int(first[1])
        self.pid = self.proc.pid

    def _ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise RuntimeError(f"delay relay: {command!r}: {answer!r}")
        return answer

    def cut(self, refuse_s=0.0):
        """Resets every connection now; refuses new ones for refuse_s
        seconds. Gives the number of connections reset."""
        return int(self._ask(f"cut {refuse_s}").split()[1])

    def stats(self):
        """{"accepted": connections accepted so far, "open": open now,
        "refused": reset for being over MAX_CONNECTIONS}"""
        words = self._ask("stats").split()[1:]
        return {k: int(v) for k, v in (w.split("=") for w in words)}

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--to", type=int, required=True, help="target port on 127.0.0.1")
    ap.add_argument("--delay-ms", type=float, default=0.0, help="one-way delay, each direction")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    ap.add_argument("--refuse-ms", type=float, default=1000.0,
                    help="how long a SIGUSR1 cut refuses new connections")
    args = ap.parse_args()
    if args.delay_ms < 0 or args.refuse_ms < 0:
        ap.error("delays cannot be negative")
    asyncio.run(_main(args))


if __name__ == "__main__":
    main()
