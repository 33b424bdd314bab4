"""The device's web interface on this machine: OpenWrt's ubusd, rpcd and
uhttpd (built from the LuCI kit beside the project, ../shared/luci-kit),
LuCI's browser runtime from that kit and the app's pages from
openwrt/luci-app-tav, with the real programs on the same bus: tavac against
mosquitto, tavdis finding its controller on a LAN of network namespaces,
tavstaroam on the simulated radio. Used by the browser test (tests/luci/)
and by scripts/sim/luci.sh, which serves the pages to a person.

Everything runs in this process's own mount namespace (enter_private_mounts
first, before any thread starts): a tmpfs over /run, where OpenWrt's bus
socket (/var/run/ubus/ubus.sock), rpcd's state and the roaming status files
(/var/run/tavstaroam/) live at their fixed paths, and an overlay over /etc
for /etc/config/rpcd and /etc/config/luci.
"""

import base64
import ctypes
import json
import os
import shutil
import subprocess
import tempfile
import time

import tav

KIT = os.environ.get("TAV_LUCI_KIT", os.path.join(tav.SOURCE_DIR, "..", "shared", "luci-kit"))
RUNTIME = os.path.join(KIT, "luci-runtime")
APP = os.path.join(tav.SOURCE_DIR, "openwrt", "luci-app-tav")
SIM = os.path.join(tav.SOURCE_DIR, "scripts", "sim")
BUS_SOCK = "/var/run/ubus/ubus.sock"
STATUS_DIR = "/var/run/tavstaroam"
CLONE_NEWNS = 0x00020000

# The logins of /etc/config/rpcd: (name, password, ACL groups it reads).
# Every LuCI login needs luci-base and unauthenticated (session access, luci
# getFeatures, which LuCI calls on every page); "guest" lacks the app's group.
LOGINS = [("admin", "admin-pw", ["unauthenticated", "luci-base", "luci-app-tav"]),
          ("guest", "guest-pw", ["unauthenticated", "luci-base"])]

# The pages: menu path under admin/status/tav, and the view each loads.
PAGES = {"agent": "tav/agent", "discovery": "tav/discovery", "roaming": "tav/roaming"}


def sim_file(name):
    with open(os.path.join(SIM, name)) as f:
        return f.read()


def enter_private_mounts():
    """Puts this process into a mount namespace of its own, where /run is
    an empty tmpfs and /etc an overlay whose changes stay here."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    etc = tempfile.mkdtemp(prefix="tav-etc-")
    for d in ("upper", "work"):
        os.makedirs(os.path.join(etc, d))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir=/etc,upperdir={etc}/upper,workdir={etc}/work", "/etc"], check=True)
    for d in ("/var/run/ubus", "/var/run/rpcd", "/etc/config"):
        os.makedirs(d, exist_ok=True)


def kit_prefix(build_dir):
    """rpcd and uhttpd built by the kit's build.sh into BUILD/luci-kit
    against OpenWrt's libraries (TAV_OPENWRT_REFERENCE), once."""
    import fcntl
    prefix = os.path.join(build_dir, "luci-kit")
    os.makedirs(build_dir, exist_ok=True)
    # Tests of one build directory may start together: one builds.
    with open(os.path.join(build_dir, ".luci-kit.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(prefix, "bin", "uhttpd")):
            reference = os.environ.get("TAV_OPENWRT_REFERENCE") or os.path.join(tav.SOURCE_DIR, "build",
                                                                                "openwrt-libs")
            p = subprocess.run(["sh", os.path.join(KIT, "build.sh"), prefix, reference],
                               capture_output=True, text=True)
            if p.returncode != 0:
                raise AssertionError(f"luci-kit build.sh failed:\n{p.stdout[-2000:]}\n{p.stderr[-2000:]}")
    return prefix


def replace_file(path, text, mode=0o644):
    """Writes path whole: a reader sees the old file or the new one."""
    tmp = f"{path}.{os.getpid()}.tmp"
    tav.write_file(tmp, text, mode)
    os.replace(tmp, path)


def crypt_md5(password):
    out = subprocess.run(["openssl", "passwd", "-1", "-salt", "tavtest", password],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def menu_tree():
    """The tree LuCI's dispatcher would answer for admin/menu, from the
    app's menu.d file: every node satisfied."""
    with open(os.path.join(APP, "root", "usr", "share", "luci", "menu.d", "luci-app-tav.json")) as f:
        nodes = json.load(f)
    root = {"satisfied": True, "children": {}}
    titles = {"admin": ("Administration", 10), "admin/status": ("Status", 10)}
    for path in sorted(nodes, key=lambda p: p.count("/")):
        node = root
        parts = path.split("/")
        for i, part in enumerate(parts[:-1]):
            key = "/".join(parts[:i + 1])
            title, order = titles.get(key, (part, 50))
            node = node["children"].setdefault(part, {"title": title, "order": order,
                                                      "satisfied": True, "children": {}})
        entry = dict(nodes[path], satisfied=True)
        entry.setdefault("children", {})
        node["children"].setdefault(parts[-1], {}).update(entry)
    return root


SHELL = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@ - LuCI</title>
<link rel="stylesheet" href="/luci-static/bootstrap/cascade.css">
<link rel="icon" href="data:,">
<script>
var tavSession = sessionStorage.getItem('tav-luci-session');
if (!tavSession)
	location.replace('/login.html#' + encodeURIComponent(location.pathname + location.search));
</script>
<script src="/luci-static/resources/cbi.js"></script>
<script src="/luci-static/resources/luci.js?v=tav-sim"></script>
<script>
L = new LuCI({
	media: '/luci-static/bootstrap',
	resource: '/luci-static/resources',
	scriptname: '/cgi-bin/luci',
	documentroot: '/www',
	requestpath: @PATH@,
	dispatchpath: @PATH@,
	pollinterval: +(new URLSearchParams(location.search).get('poll') || 5),
	ubuspath: '/ubus/',
	sessionid: tavSession || undefined,
	token: tavSession || undefined,
	nodespec: @NODE@,
	apply_rollback: 90,
	apply_holdoff: 4,
	apply_timeout: 5,
	apply_display: 1.5,
	rollbacktoken: null
});
</script>
</head>
<body class="lang_en" data-page="@DATAPAGE@">
<header>
<div class="fill"><div class="container">
<a class="brand" href="#">tav (simulated device)</a>
<ul class="nav" id="topmenu" style="display:none"></ul>
<div id="indicators" class="pull-right"></div>
</div></div>
</header>
<div id="maincontent" class="container">
<ul id="modemenu" style="display:none"></ul>
<div id="tabmenu" style="display:none"></div>
<div id="view">
<div class="spinning">Loading view&#8230;</div>
<script>L.require('ui').then(function(ui) { ui.instantiateView('@VIEW@'); });</script>
</div>
</div>
<footer class="container"><script>L.require('menu-bootstrap');</script></footer>
</body>
</html>
"""

LOGIN = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Log in - LuCI</title>
<link rel="stylesheet" href="/luci-static/bootstrap/cascade.css">
<link rel="icon" href="data:,">
</head>
<body>
<div id="maincontent" class="container">
<h2>Authorization required</h2>
<form id="login">
<p><label>Username <input name="username" id="username" autocomplete="username"></label></p>
<p><label>Password <input name="password" id="password" type="password" autocomplete="current-password"></label></p>
<p><button class="btn cbi-button-positive" type="submit" id="submit">Log in</button></p>
<p id="message"></p>
</form>
</div>
<script>
document.getElementById('login').addEventListener('submit', function(ev) {
	ev.preventDefault();
	var body = { jsonrpc: '2.0', id: 1, method: 'call', params: [ '00000000000000000000000000000000',
		'session', 'login', { username: this.username.value, password: this.password.value } ] };
	fetch('/ubus', { method: 'POST', body: JSON.stringify(body) })
		.then(function(res) { return res.json(); })
		.then(function(msg) {
			var r = msg.result || [];
			if (r[0] !== 0 || !r[1] || !r[1].ubus_rpc_session) {
				document.getElementById('message').textContent = 'Login refused (' + JSON.stringify(msg.result || msg.error) + ')';
				return;
			}
			sessionStorage.setItem('tav-luci-session', r[1].ubus_rpc_session);
			var next = decodeURIComponent(location.hash.slice(1)) || '/cgi-bin/luci/admin/status/tav/agent/';
			location.replace(next);
		});
});
</script>
</body>
</html>
"""


def make_webroot(www):
    """LuCI's runtime, the app's files, a page shell for each view (where
    LuCI's server side would render one), a login page and the menu."""
    shutil.copytree(os.path.join(RUNTIME, "htdocs"), www, dirs_exist_ok=True)
    shutil.copytree(os.path.join(APP, "htdocs"), www, dirs_exist_ok=True)
    tree = menu_tree()
    base = os.path.join(www, "cgi-bin", "luci", "admin")
    os.makedirs(base, exist_ok=True)
    tav.write_file(os.path.join(base, "menu"), json.dumps(tree))
    tav.write_file(os.path.join(www, "login.html"), LOGIN)
    tav.write_file(os.path.join(www, "index.html"),
                   '<!DOCTYPE html><meta http-equiv="refresh" content="0; url=/cgi-bin/luci/admin/status/tav/agent/">')
    for name, view in PAGES.items():
        path = ["admin", "status", "tav", name]
        node = tree["children"]["admin"]["children"]["status"]["children"]["tav"]["children"][name]
        node = {k: v for k, v in node.items() if k != "children"}
        node["readonly"] = True
        text = (SHELL.replace("@TITLE@", node.get("title", name)).replace("@PATH@", json.dumps(path))
                .replace("@NODE@", json.dumps(node)).replace("@VIEW@", view)
                .replace("@DATAPAGE@", "-".join(path)))
        tav.write_file(os.path.join(base, "status", "tav", name, "index.html"), text)


def page_url(port, name, poll=None):
    return f"http://127.0.0.1:{port}/cgi-bin/luci/admin/status/tav/{name}/" + (f"?poll={poll}" if poll else "")


class Web:
    """OpenWrt's ubusd, rpcd (logins of LOGINS, the ACL files of luci-base
    and of the app) and uhttpd on a free loopback port, serving the pages."""

    def __init__(self, build_dir, port=None):
        self.dir = tempfile.mkdtemp(prefix="tav-luci-")
        self.prefix = kit_prefix(build_dir)
        reference = os.environ.get("TAV_OPENWRT_REFERENCE") or os.path.join(tav.SOURCE_DIR, "build",
                                                                            "openwrt-libs")
        self.port = port or tav.free_port()
        self.procs = []
        # rpcd reads its ACL files and plugins from the prefix it was built
        # for; another test of this build may be starting its rpcd there,
        # so each file is put in place whole.
        acl = os.path.join(self.prefix, "share", "rpcd", "acl.d")
        with open(os.path.join(RUNTIME, "root", "usr", "share", "rpcd", "acl.d", "luci-base.json")) as f:
            replace_file(os.path.join(acl, "luci-base.json"), f.read())
        with open(os.path.join(APP, "root", "usr", "share", "rpcd", "acl.d", "luci-app-tav.json")) as f:
            replace_file(os.path.join(acl, "luci-app-tav.json"), f.read())
        # luci-base's "luci" object stands in as an exec plugin (the kit's README).
        replace_file(os.path.join(self.prefix, "libexec", "rpcd", "luci"),
                     '#!/bin/sh\ncase "$1" in\nlist) echo \'{"getFeatures":{}}\' ;;\n'
                     'call) [ "$2" = getFeatures ] && echo \'{}\' ;;\nesac\n', 0o755)
        shutil.copy(os.path.join(RUNTIME, "root", "etc", "config", "luci"), "/etc/config/luci")
        rpcd = ""
        for name, password, groups in LOGINS:
            rpcd += f"config login\n\toption username '{name}'\n\toption password '{crypt_md5(password)}'\n"
            rpcd += "".join(f"\tlist read '{g}'\n" for g in groups) + "\n"
        tav.write_file("/etc/config/rpcd", rpcd)
        self.www = os.path.join(self.dir, "www")
        make_webroot(self.www)

        self.bus = tav.Ubusd(sock=BUS_SOCK, program=os.path.join(reference, "sbin", "ubusd"))
        self.ubus_client = os.path.join(reference, "bin", "ubus")
        try:
            self.rpcd = tav.Proc([os.path.join(self.prefix, "sbin", "rpcd"), "-s", BUS_SOCK], merge_stderr=True)
            self.procs.append(self.rpcd)
            tav.wait_until(lambda: self.ubus("list", "session")[0] == 0, 10, what="rpcd's session object")
            self.uhttpd = tav.Proc([os.path.join(self.prefix, "bin", "uhttpd"), "-f", "-p", f"127.0.0.1:{self.port}",
                                    "-h", self.www, "-u", "/ubus", "-x", "/cgi-none", "-U", BUS_SOCK,
                                    "-I", "index.html"], merge_stderr=True)
            self.procs.append(self.uhttpd)
            tav.wait_until(self._serving, 10, what=f"uhttpd on port {self.port}")
        except BaseException:
            self.close()
            raise

    def _serving(self):
        import socket
        if not self.uhttpd.running():
            raise AssertionError("uhttpd exited:\n" + self.uhttpd.output())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def ubus(self, *args, timeout=10):
        """OpenWrt's ubus client on this bus: (status, stdout, stderr)."""
        rc, out, err = tav.run([self.ubus_client, "-s", BUS_SOCK] + list(args), timeout=timeout + 5)
        return rc, out.decode("latin-1"), err.decode("latin-1")

    def call(self, obj, method, args=None):
        """ubus call: (status, the reply parsed, or None)."""
        argv = ["call", obj, method] + ([json.dumps(args)] if args is not None else [])
        rc, out, err = self.ubus(*argv)
        try:
            return rc, json.loads(out) if out.strip() else None
        except ValueError:
            return rc, None

    def close(self):
        for p in reversed(self.procs):
            p.terminate(5)
        self.procs = []
        self.bus.close()
        shutil.rmtree(self.dir, True)


def rpc(port, session, obj, method, args=None):
    """One JSON-RPC call through uhttpd, as a page makes it: the reply
    object (result or error)."""
    import urllib.request
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call",
                       "params": [session, obj, method, args or {}]}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/ubus", data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.loads(res.read())


def login(port, name, password):
    reply = rpc(port, "0" * 32, "session", "login", {"username": name, "password": password})
    return reply["result"][1]["ubus_rpc_session"]


class Devices:
    """The programs whose status the pages show, on the web's bus: tavac
    against mosquitto (with the simulation's worker), a device's tavdis that
    finds a controller's tavdis (on a bus of its own) across a LAN of two
    network namespaces, and tavstaroam on the simulated radio."""

    CLIENT_ID = "ac-luci-0001"

    def __init__(self, web, tag):
        self.web = web
        self.work = tempfile.mkdtemp(prefix="tav-luci-dev-", dir="/var/tmp")
        self.env = {"UBUS_SOCKET": BUS_SOCK}
        self._stack = []
        try:
            self._agent()
            self._discovery(tag)
            self._roaming()
        except BaseException:
            self.close()
            raise

    def _agent(self):
        password = base64.b64encode(self.CLIENT_ID.encode()).decode()
        self.device_login = ["-u", "dev-0042", "-P", "device-secret"]
        self.broker = tav.Broker(users={"root": password, "dev-0042": "device-secret"})
        self._stack.append(self.broker.close)
        sbin = os.path.join(self.work, "agent-sbin")
        os.makedirs(sbin)
        tav.write_file(os.path.join(sbin, "tavapi"), sim_file("tavapi"), 0o755)
        tav.recorder_script(os.path.join(sbin, "hotplug-call"), os.path.join(self.work, "agent-hotplug.log"))
        self.agent_ns = {"overlays": {"/usr/sbin": sbin}, "work": os.path.join(self.work, "agent-ovl")}
        self.start_agent()

    def start_agent(self):
        self.agent = tav.NsProc("tavac", [tav.bin_path("tavac"), "-b", "127.0.0.1", "-p", str(self.broker.port),
                                          "-i", self.CLIENT_ID, "-l", "3"],
                                ns=self.agent_ns, extra_env=self.env)
        self._stack.append(self.stop_agent)
        tav.wait_until(lambda: self.web.ubus("list", "tavac")[0] == 0, 10 * tav.SLACK, what="tavac on the bus")

    def stop_agent(self):
        if self.agent is not None:
            status = self.agent.terminate()
            self.agent = None
            return status
        return None

    def upload(self, message='{"type":"status"}'):
        """A managed device publishes on its upload topic."""
        self.broker.pub("upload/dev-0042", message, extra=self.device_login)

    def _discovery(self, tag):
        sbin = os.path.join(self.work, "dis-sbin")
        os.makedirs(sbin)
        tav.write_file(os.path.join(sbin, "hotplug-call"), sim_file("hotplug-call")
                       .replace("@LOG@", os.path.join(self.work, "dis-hotplug.log")), 0o755)
        tools = os.path.join(self.work, "dis-bin")
        os.makedirs(tools)
        os.symlink(tav.bin_path("tavdis"), os.path.join(tools, "tavdis"))
        launcher = os.path.join(tav.SOURCE_DIR, "discovery", "tavdis.sh")
        env = {"PATH": tools + ":" + os.environ["PATH"]}
        tav.become_subreaper()
        hosts = [(f"{tag}-ctl", "eth0", "192.168.78.1/24"), (f"{tag}-dev", "eth0", "192.168.78.20/24")]
        self.lan = tav.NetNamespaces(tag, hosts)
        self._stack.append(self.lan.close)
        self.controller_bus = tav.Ubusd()
        self._stack.append(self.controller_bus.close)
        self._stack.append(self.stop_discovery)
        self.launchers = []
        ctl = tav.Proc(tav.ns_argv(["sh", launcher, "ap-iac", "eth0", "1883", "mqtt"], pid_ns=False,
                                   netns=hosts[0][0], overlays={"/usr/sbin": sbin},
                                   work=os.path.join(self.work, "ctl-ovl")),
                       extra_env=dict(env, **self.controller_bus.env))
        self.launchers.append(ctl)
        self.controller_bus.wait_object("tavdis", 10 * tav.SLACK)
        dev = tav.Proc(tav.ns_argv(["sh", launcher, "ap", "eth0", "0", ""], pid_ns=False,
                                   netns=hosts[1][0], overlays={"/usr/sbin": sbin},
                                   work=os.path.join(self.work, "dev-ovl")),
                       extra_env=dict(env, **self.env))
        self.launchers.append(dev)
        tav.wait_until(lambda: self.web.ubus("list", "tavdis")[0] == 0, 10 * tav.SLACK, what="tavdis on the bus")

    def stop_discovery(self):
        daemons = [p for p in tav.children(os.getpid()) if tav.exe_name(p) == "tavdis"]
        for pid in daemons:
            os.kill(pid, 15)
        for pid in daemons:
            tav.reap(pid)
        for p in self.launchers:
            p.wait(5)
        self.launchers = []

    def _roaming(self):
        uci = os.path.join(self.work, "config")
        self.radio = os.path.join(self.work, "radio")
        tools = os.path.join(self.work, "roam-bin")
        log = os.path.join(self.work, "commands.log")
        tav.write_file(os.path.join(uci, "wireless"), sim_file("wireless"))
        os.makedirs(self.radio)
        for name in ("wpa_cli", "tavled", "tavbss.sh"):
            tav.write_file(os.path.join(tools, name), sim_file(name)
                           .replace("@LOG@", log).replace("@SIM@", self.radio), 0o755)
        self.set_radio("0A:00:00:00:00:01", 2412, -80)
        env = {"UCI_CONFIG_DIR": uci, "IWINFO_SIM_DIR": self.radio, "PATH": tools + ":" + os.environ["PATH"]}
        binary = tav.bin_path("tavstaroam")
        if os.path.realpath(binary).startswith("/tmp/"):  # hidden by the private /tmp
            binary = shutil.copy(binary, os.path.join(self.work, "tavstaroam"))
        self.roam = tav.NsProc("tavstaroam", [binary], ns={"tmpfs": ["/tmp"], "work": os.path.join(self.work, "roam-ovl")},
                               extra_env=env)
        self._stack.append(self.stop_roaming)

    def set_radio(self, bssid, freq, signal):
        tav.write_file(os.path.join(self.radio, "wlan0"),
                       f"bssid={bssid}\nssid=office\nfrequency={freq}\nsignal={signal}\n")

    def stop_roaming(self):
        if self.roam is not None:
            status = self.roam.terminate()
            self.roam = None
            return status
        return None

    def station(self, name):
        """The station's status file as the daemon last wrote it, or None."""
        try:
            with open(os.path.join(STATUS_DIR, f"{name}.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def close(self):
        while self._stack:
            try:
                self._stack.pop()()
            except Exception:  # the rest is stopped all the same
                pass
        shutil.rmtree(self.work, True)


def wait_quiet(fn, timeout=10):
    """Waits until fn() gives the same value twice 0.3 s apart; gives it."""
    last = object()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = fn()
        if value == last:
            return value
        last = value
        time.sleep(0.3)
    return last
