"""A loopback TCP relay between a client and a server that a test can cut:
the link between the agent and its broker. cut() ends every connection
(with a reset, as a dead link's next write meets, or a plain close);
down() also stops listening, so that connections are refused as by a
broker that is down, until up() listens again on the same port.
answer_delay holds back the server's first bytes on each new connection
(a CONNACK that comes late); delay puts every byte that far (one way) from
its destination, as a broker at a distance."""

import queue
import socket
import struct
import threading
import time


class LinkRelay:
    def __init__(self, target_port, port=0, delay=0.0):
        self.target = target_port
        self.delay = delay
        self.answer_delay = 0.0
        self.connections = 0
        self._lock = threading.Lock()
        self._pairs = []
        self._listener = None
        self.port = port
        self.up()

    def up(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(16)
        s.settimeout(0.2)
        self.port = s.getsockname()[1]
        self._listener = s
        self._acceptor = threading.Thread(target=self._accept, args=(s,), daemon=True)
        self._acceptor.start()

    def down(self):
        """Refuses connections from now on and cuts the ones there are."""
        s, self._listener = self._listener, None
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
            # A poll on it holds the socket until it returns.
            self._acceptor.join(2)
        self.cut()

    def _accept(self, listener):
        while self._listener is listener:
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(None)
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            delay = self.answer_delay
            pair = [client, upstream, False]
            with self._lock:
                self.connections += 1
                self._pairs.append(pair)
            threading.Thread(target=self._pump, args=(pair, 0, 0.0), daemon=True).start()
            threading.Thread(target=self._pump, args=(pair, 1, delay), daemon=True).start()

    def _pump(self, pair, side, first_delay):
        src, dst = pair[side], pair[1 - side]
        late = None
        if self.delay:
            late = queue.Queue()
            threading.Thread(target=self._deliver, args=(late, dst), daemon=True).start()
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if first_delay:
                    time.sleep(first_delay)
                    first_delay = 0.0
                if late is not None:
                    late.put((time.monotonic() + self.delay, data))
                else:
                    dst.sendall(data)
        except OSError:
            pass
        if late is not None:
            late.put((0, None))
            return
        if pair[2]:
            return
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _deliver(self, late, dst):
        try:
            while True:
                due, data = late.get()
                if data is None:
                    break
                time.sleep(max(0.0, due - time.monotonic()))
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def cut(self, reset=True):
        """Ends every connection; with reset, both peers get an RST."""
        with self._lock:
            pairs, self._pairs = self._pairs, []
        for pair in pairs:
            pair[2] = True
            for s in pair[:2]:
                try:
                    if reset:
                        # Wakes the pumps without a FIN; the close then resets.
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        s.shutdown(socket.SHUT_RD)
                    else:
                        s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            for s in pair[:2]:
                s.close()

    def close(self):
        self.down()
