"""The web interface's pages of the agent, discovery and roaming in a real
browser (Debian's Chromium through playwright-core), against OpenWrt's own
ubusd, rpcd and uhttpd and LuCI's runtime as upstream ships it, with the
real programs on the bus. A login through rpcd's session login, each page
checked against what `ubus call` (or the status file) says at the same
moment, the page's own polling followed, the ACL checked call by call, and
no console error anywhere. Screenshots go to BUILD/luci-screenshots."""

import json
import os
import subprocess
import threading
import time
import unittest

import luci
import tav

BUILD = os.environ.get("TAV_BUILD_DIR", os.path.join(tav.SOURCE_DIR, "build"))
NPM = os.environ.get("TAV_NPM_DIR", os.path.join(tav.SOURCE_DIR, "build", "npm"))
SHOTS = os.path.join(BUILD, "luci-screenshots")
# The pages poll every second here (LuCI's default is 5 s).
POLL_S = 1


class Browser:
    """tests/luci/browser.js: one command a line."""

    def __init__(self):
        self.p = subprocess.Popen(["node", os.path.join(os.path.dirname(__file__), "browser.js")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=dict(os.environ, TAV_NPM_DIR=NPM), text=True)
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.p.stderr), daemon=True).start()
        self.version = self._answer()

    def _answer(self):
        line = self.p.stdout.readline()
        if not line:
            raise AssertionError("browser driver ended: " + "".join(self.err)[-3000:])
        a = json.loads(line)
        if not a["ok"]:
            raise AssertionError("browser: " + a["error"])
        return a.get("value")

    def do(self, op, **args):
        self.p.stdin.write(json.dumps(dict(args, op=op)) + "\n")
        self.p.stdin.flush()
        return self._answer()

    def eval(self, expr):
        return self.do("eval", expr=expr)

    def wait(self, expr, timeout=10):
        try:
            return self.do("wait", expr=expr, timeout_ms=int(timeout * 1000 * tav.SLACK))
        except AssertionError as e:
            raise AssertionError(f"page never showed {expr}: {str(e).splitlines()[0]}\n"
                                 f"view: {self.view_text()[:1500]}")

    def view_text(self):
        return self.eval("(document.getElementById('view') || document.body).innerText")

    def close(self):
        try:
            self.do("quit")
        except (AssertionError, OSError, ValueError):
            pass
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def named(name, root="#view"):
    """JavaScript: the text of the element carrying data-name NAME."""
    return f"(document.querySelector('{root} [data-name=\"{name}\"]') || {{}}).textContent"


def setUpModule():
    luci.enter_private_mounts()


class Pages(unittest.TestCase):
    """One web stack, one browser and the programs for the whole class: the
    tests run in the order of their names and share what the earlier ones
    changed."""

    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.web = luci.Web(BUILD)
        try:
            cls.dev = luci.Devices(cls.web, f"lu{os.getpid() % 10000}")
            cls.browser = Browser()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ("browser", "dev", "web"):
            obj = cls.__dict__.get(name)
            if obj is not None:
                obj.close()

    def open(self, page, user="admin", password="admin-pw", **kw):
        url = luci.page_url(self.web.port, page, POLL_S)
        self.browser.do("login", url=f"http://127.0.0.1:{self.web.port}/login.html#" +
                        url.split(str(self.web.port), 1)[1], username=user, password=password, **kw)
        self.browser.wait("document.querySelector('#view .cbi-section, #view .tav-state') !== null", 15)

    def shot(self, name):
        self.browser.do("screenshot", path=os.path.join(SHOTS, f"{name}.png"))

    def no_problems(self):
        problems = self.browser.do("problems")
        self.assertEqual(problems, [], "the page logged errors")

    def values(self):
        """Every data-name of the view and its text, read at one moment."""
        return self.browser.eval(
            "Object.fromEntries([...document.querySelectorAll('#view [data-name]')]"
            ".map(e => [e.dataset.name, e.textContent]))")


    def finish(self, name):
        """Screenshot, and no console error, page error or failed request."""
        self.shot(name)
        self.no_problems()

    def compare(self, reply, shown, loose=()):
        """Every member of the reply (nested as "a.b") is on the page with
        its value; members in loose are clocks that may have moved by a
        poll or two."""
        def flat(d, prefix=""):
            for k, v in d.items():
                if isinstance(v, dict):
                    yield from flat(v, prefix + k + ".")
                else:
                    yield prefix + k, v
        for name, value in flat(reply):
            self.assertIn(name, shown, f"{name} not shown")
            text = {True: "yes", False: "no"}.get(value, str(value)) if isinstance(value, bool) else str(value)
            if name in loose:
                self.assertLessEqual(abs(int(shown[name]) - value), 2 * POLL_S + 1, name)
            else:
                self.assertEqual(shown[name], text, name)

    def at_one_moment(self, check, tries=20):
        """check() reads the page and the daemon and compares them. A poll
        may land between the two readings, and a figure may grow between
        the page's poll and the daemon's answer: it is read again until a
        reading agrees (the figures at rest do within a poll), at most
        tries times; the last disagreement is the failure."""
        for i in range(tries):
            try:
                return check()
            except AssertionError:
                if i == tries - 1:
                    raise
                time.sleep(POLL_S / 2)

    def test_1_agent(self):
        """Session, every counter of the stats reply, the registry paged,
        and the page following a change within two polls."""
        self.open("agent")
        self.browser.wait(named("received_upload") + " !== undefined")
        def check():
            shown = self.values()
            rc, stats = self.web.call("tavac", "stats")
            self.assertEqual(rc, 0)
            self.compare(stats, shown, loose=("connected_seconds",))
            return shown, stats
        shown, stats = self.at_one_moment(check)
        rc, info = self.web.call("tavac", "info")
        self.assertEqual(shown["status"], info["status"])
        self.assertEqual(shown["broker"], f"{info['broker']}:{info['port']}")
        self.assertEqual(shown["count"], "0")
        self.assertEqual(self.browser.eval("document.querySelector('.tav-ok') !== null"), True)
        # A member this page does not know (a counter added to the agent):
        # shown by its name, a loss when its name says so, in the summary.
        rows = self.browser.eval(
            "L.require('view.tav.agent').then(v => { const n = v.renderCounters({ value: {"
            " received_upload: 1, queue_dropped: 0, new_lines_dropped: 3, new_lines_seen: 2, nest: { lost: 1 } } });"
            " return [[...n.querySelectorAll('[data-counter]')].map(r => [r.dataset.counter,"
            " r.classList.contains('tav-loss')]), n.querySelector('[data-losses]').dataset.losses]; })")
        self.assertEqual(rows, [[["received_upload", False], ["queue_dropped", False], ["new_lines_dropped", True],
                                 ["new_lines_seen", False], ["nest.lost", True]], "2"])

        # A device's upload and a registry entry: both shown within two polls.
        before = stats["received_upload"]
        self.dev.upload()
        self.web.call("tavac", "update_client", {"id": "dev-0042", "info": "lobby AP"})
        tav.wait_until(lambda: self.web.call("tavac", "stats")[1]["received_upload"] == before + 1, 5,
                       what="the upload counted")
        self.browser.wait(named("received_upload") + f" === '{before + 1}' && "
                          "document.querySelector('#view [data-client=\"dev-0042\"]') !== null", 2 * POLL_S + 1)
        rows = self.browser.eval("[...document.querySelectorAll('#view [data-client]')].map(r => r.innerText)")
        rc, clients = self.web.call("tavac", "get_client")
        self.assertEqual(rows, [f"{c['id']}\t{ {0: 'no', 1: 'yes'}[c['online']] }\t{c['info']}"
                                for c in clients["client"]])

        # A registry of hundreds, 50 a page, in the order of the reply.
        for i in range(120):
            self.web.call("tavac", "update_client", {"id": f"ap-{i:04d}", "info": f"floor {i % 7}"})
        rc, clients = self.web.call("tavac", "get_client")
        ids = [c["id"] for c in clients["client"]]
        self.assertEqual(len(ids), 121)
        self.browser.wait(named("count") + " === '121'", 2 * POLL_S + 1)
        page_ids = "[...document.querySelectorAll('#view [data-client]')].map(r => r.dataset.client)"
        self.assertEqual(self.browser.eval(page_ids), ids[:50])
        self.assertEqual(self.browser.eval(named("client_range")), "1 to 50 of 121")
        self.browser.do("click", selector="#view button[data-page=next]")
        self.assertEqual(self.browser.eval(page_ids), ids[50:100])
        self.browser.do("click", selector="#view button[data-page=last]")
        self.assertEqual(self.browser.eval(page_ids), ids[100:])
        # The page stays where it is across polls.
        time.sleep(POLL_S * 1.5)
        self.assertEqual(self.browser.eval(page_ids), ids[100:])
        self.finish("agent")

    def test_1_registry_full(self):
        """The registry at its bound (what one bus message holds: thousands
        of clients) is counted, paged and filtered, reply and all."""
        from concurrent.futures import ThreadPoolExecutor
        self.open("agent")
        info = "x" * 40

        def add(i):
            return self.web.call("tavac", "update_client", {"id": f"ap-{i:06d}-{'y' * 30}", "info": info})[0]
        n, refused = 0, False
        with ThreadPoolExecutor(8) as pool:
            while not refused:
                codes = list(pool.map(add, range(n, n + 1000)))
                refused = any(codes)
                n += 1000
        rc, clients = self.web.call("tavac", "get_client")
        count = clients["count"]
        self.assertGreater(count, 2000)
        self.assertEqual(len(clients["client"]), count)
        self.assertNotEqual(add(n + 1), 0, "the registry takes more than its reply can hold")
        self.assertEqual(self.web.call("tavac", "get_client")[1]["count"], count)
        ids = [c["id"] for c in clients["client"]]
        self.browser.wait(named("count") + f" === '{count}'", 2 * POLL_S + 2)
        self.browser.do("click", selector="#view button[data-page=last]")
        last = (count - 1) // 50 * 50
        self.assertEqual(self.browser.eval(named("client_range")), f"{last + 1} to {count} of {count}")
        page_ids = "[...document.querySelectorAll('#view [data-client]')].map(r => r.dataset.client)"
        self.assertEqual(self.browser.eval(page_ids), ids[last:])
        self.browser.eval("(() => { const f = document.getElementById('tav-client-filter');"
                          " f.value = 'ap-000123-'; f.dispatchEvent(new Event('input')); })()")
        self.assertEqual(self.browser.eval(page_ids), [i for i in ids if "ap-000123-" in i])
        self.finish("agent-registry-full")

    def test_2_discovery(self):
        """Mode, interface, the controller found and every figure."""
        tav.wait_until(lambda: isinstance(self.web.call("tavdis", "status")[1].get("controller"), dict),
                       20, what="the device's tavdis finding its controller")
        self.open("discovery")
        self.browser.wait("(" + named("controller") + " || '').includes('192.168.78.1')")
        def check():
            shown = self.values()
            rc, status = self.web.call("tavdis", "status")
            self.assertEqual(shown["interface"], status["interface"])
            self.assertIn("device", shown["mode"])
            self.assertIn(status["controller"]["ip"], shown["controller"])
            self.assertIn(status["controller"]["mac"], shown["controller"])
            self.assertIn(f"port {status['controller']['port']}, {status['controller']['proto']}",
                          shown["controller"])
            counters = {k: v for k, v in status.items() if isinstance(v, dict) and k != "controller"}
            self.compare(counters, shown, loose=("events.running_for",))
        self.at_one_moment(check)
        self.finish("discovery")

    def test_3_roaming(self):
        """The station's link, signal against threshold, LEDs, last scan
        and move as its status file has them, and the signal plotted."""
        tav.wait_until(lambda: (self.dev.station("sta0") or {}).get("last_move") is not None, 30,
                       what="sta0 moving to the stronger access point")
        self.open("roaming")
        self.browser.wait("document.querySelector('#view [data-station=sta0] [data-name=signal]') !== null")
        # The plot grows with each new reading the page polls.
        self.dev.set_radio("0A:00:00:00:00:02", 5180, -60)
        self.browser.wait("+document.querySelector('#view [data-station=sta0] svg').dataset.points >= 2", 12)
        for _ in range(20):
            st = self.dev.station("sta0")
            shown = self.browser.eval(
                "Object.fromEntries([...document.querySelectorAll('#view [data-station=sta0] [data-name]')]"
                ".map(e => [e.dataset.name, e.textContent]))")
            if self.dev.station("sta0") == st and f"{st['signal']} dBm" in shown["signal"]:
                break
            time.sleep(0.5)
        self.assertIn(st["bssid"], shown["link"])
        self.assertIn(f"{st['signal']} dBm", shown["signal"])
        self.assertIn(f"threshold of {st['threshold']} dBm", shown["signal"])
        self.assertEqual(shown["leds"], ", ".join(f"{k} {v}" for k, v in st["leds"].items()))
        self.assertEqual(shown["attempts"], str(st["attempts"]))
        self.assertIn(time.strftime("%H:%M:%S", time.localtime(st["last_move"])), shown["last_move"])
        self.assertIn(time.strftime("%H:%M:%S", time.localtime(st["updated"])), shown["updated"])
        self.assertEqual(self.browser.eval("document.querySelector('#view [data-station=sta0]').dataset.stale"), "0")
        self.assertEqual(self.browser.eval("document.querySelectorAll('#view svg polyline.tav-signal').length"), 1)
        # No file for sta1, which the radio does not have.
        self.assertIn("No status for this station",
                      self.browser.eval("document.querySelector('#view [data-station=sta1]').innerText"))
        self.finish("roaming")

    def test_4_access(self):
        """A login without the app's group reads "access denied" on every
        page; the app's group grants what the pages call and no more."""
        for page in luci.PAGES:
            self.open(page, "guest", "guest-pw")
            self.browser.wait("document.querySelector('#view .tav-state[data-state=denied]') !== null")
            text = self.browser.view_text()
            self.assertIn("Access denied", text)
            self.assertNotIn("not running", text)
            self.shot(f"{page}-denied")
            denied = [c for c in self.browser.do("calls") if c["error"] == -32002]
            self.assertTrue(denied, "no call was refused")
            self.assertTrue(all(c["object"] in ("tavac", "tavdis", "file") for c in denied), denied)
            self.no_problems()

        # Every call the pages make as admin (a load and a poll each) is
        # allowed...
        made = []
        for page in luci.PAGES:
            self.open(page)
            time.sleep(1.3 * POLL_S)
            made += self.browser.do("calls")
            self.no_problems()
        self.assertEqual([c for c in made if c["error"] is not None], [])
        # ... and the app's ACL is exactly what they called beyond LuCI's own.
        base = {("session", "login"), ("session", "access"), ("uci", "get"), ("uci", "changes"),
                ("luci", "getFeatures"), ("file", "list")}
        app_calls = {(c["object"], c["method"]) for c in made} - base
        with open(os.path.join(luci.APP, "root/usr/share/rpcd/acl.d/luci-app-tav.json")) as f:
            acl = json.load(f)["luci-app-tav"]
        self.assertEqual(set(acl), {"description", "read"})
        granted = {(o, m) for o, ms in acl["read"]["ubus"].items() for m in ms}
        self.assertEqual(app_calls, granted)
        paths = {c["args"]["path"] for c in made if (c["object"], c["method"]) == ("file", "read")}
        self.assertEqual(paths, set(acl["read"]["file"]))
        self.assertEqual({op for ops in acl["read"]["file"].values() for op in ops}, {"read"})

        session = luci.login(self.web.port, "admin", "admin-pw")
        for obj, method, args in [("tavac", "pub", {"id": "x", "msg": "y"}), ("tavac", "update_client",
                                  {"id": "x", "info": "y"}), ("tavac", "set_log", {"level": 7}),
                                  ("tavdis", "request", {}), ("tavdis", "send", {})]:
            reply = luci.rpc(self.web.port, session, obj, method, args)
            self.assertEqual(reply.get("error", {}).get("code"), -32002, f"{obj} {method}: {reply}")
        for path in ["/etc/passwd", "/var/run/tavstaroam/sta2.json", "/var/run/tavstaroam/../rpcd/x.json",
                     "/var/run/tavstaroam/sta0.json.tmp"]:
            reply = luci.rpc(self.web.port, session, "file", "read", {"path": path})
            self.assertEqual(reply.get("result"), [6], f"file read {path}: {reply}")
        for obj, method in granted:
            reply = luci.rpc(self.web.port, session, obj, method,
                             {"path": "/var/run/tavstaroam/sta0.json"} if obj == "file" else {})
            self.assertEqual(reply.get("result", [None])[0], 0, f"{obj} {method}: {reply}")

    def test_5_stopped(self):
        """A daemon that stopped: "not running", never "access denied"."""
        self.open("agent")
        self.browser.wait(named("received_upload") + " !== undefined")
        self.dev.stop_agent()
        self.browser.wait("document.querySelector('#tav-counters .tav-state[data-state=absent]') !== null",
                          2 * POLL_S + 1)
        text = self.browser.view_text()
        self.assertIn("tavac is not running", text)
        self.assertNotIn("Access denied", text)
        self.finish("agent-stopped")

        self.dev.stop_discovery()
        self.open("discovery")
        self.browser.wait("document.querySelector('#view .tav-state[data-state=absent]') !== null")
        self.assertIn("tavdis is not running", self.browser.view_text())
        self.finish("discovery-stopped")

        # The roaming daemon leaves its files: they stop changing. A browser
        # whose clock is two minutes past the last write sees that at once.
        self.dev.stop_roaming()
        st = self.dev.station("sta0")
        self.open("roaming", fixed_time_ms=int((st["updated"] + 120) * 1000))
        self.browser.wait("document.querySelector('#view [data-station=sta0] .tav-state[data-state=absent]') !== null")
        self.assertIn("tavstaroam is not running", self.browser.view_text())
        self.assertNotIn("Access denied", self.browser.view_text())
        self.finish("roaming-stopped")


if __name__ == "__main__":
    unittest.main()
