"""Footprint report: stripped size of each program built for size, the
shared libraries each needs, and the memory of each daemon idle and under
load, beside two small C references (a libmosquitto client that idles, and
an event-loop daemon with one timer and one socket).

Memory is read while the libraries each process maps are also mapped by this
script (libraries_shared), so that a library's text counts as shared, as on
the device, and the figures do not depend on what else runs here. A per-mapping
table of the idle figures shows what the private memory consists of.

TAV_FOOTPRINT_DIR names another build directory than build/size.

  footprint.py --check-cxx-runtime [BUILD_DIR]
only checks that no program's own code needs libstdc++.so (the test command
runs it over build/): exit status 1 if one does."""

import contextlib
import mmap
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

SRC = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIZE_DIR = os.environ.get("TAV_FOOTPRINT_DIR", os.path.join(SRC, "build", "size"))
# The host bus daemon comes from the build measured here: a checkout need
# not have a plain build.
os.environ.setdefault("TAV_SOURCE_DIR", SRC)
os.environ.setdefault("TAV_BIN_DIR", os.path.join(SIZE_DIR, "bin"))
sys.path.insert(0, os.path.join(SRC, "tests", "harness"))
import tav  # noqa: E402
PROGRAMS = ["tavstaroam", "station_networks", "tavac", "tavdis", "tavinfo"]
SIZE_LIMIT = 100 * 1024
# Programs whose own code still needs libstdc++.so, with what for: shown but
# not failed while the change that removes the need is under way. An entry
# whose program needs nothing any more fails the check too, so that the list
# only shrinks; once it is empty, any program that needs the library fails.
STILL_NEEDS_CXX_RUNTIME = {}


def sh(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


def build_for_size():
    os.makedirs(SIZE_DIR, exist_ok=True)
    sh(["cmake", "-S", SRC, "-B", SIZE_DIR, "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DTAV_TESTS=OFF"])
    sh(["cmake", "--build", SIZE_DIR, "-j", str(os.cpu_count() or 2)])
    refs = os.path.join(SIZE_DIR, "refs")
    os.makedirs(refs, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    sh(["cc", "-Os", "-o", os.path.join(refs, "ref_mqtt_idle"),
        os.path.join(here, "ref_mqtt_idle.c"), "-lmosquitto"])
    sh(["cc", "-Os", "-std=gnu11", "-I", os.path.join(SRC, "platform", "include"), "-o",
        os.path.join(refs, "ref_loop_daemon"), os.path.join(here, "ref_loop_daemon.c"),
        os.path.join(SIZE_DIR, "lib", "libplatform_ubox.a")])
    # Freshly written binaries sit in the page cache as dirty pages, which
    # smaps would count as private dirty: write them out first.
    os.sync()
    return refs


def symbols(args):
    out = sh(["nm", "-j", "--without-symbol-versions"] + args)
    return {l.strip() for l in out.splitlines() if l.strip() and not l.strip().endswith(":")}


def own_cxx_runtime_needs(name, build_dir=None):
    """The libstdc++ symbols that a program's own code (its objects and the
    tree's libraries it links, the host stand-ins of platform/ left out)
    takes from libstdc++.so, demangled: what it needs of the library on the
    device, where the OpenWrt libraries are C. None when the build has no
    link line of the program (link.txt: Makefile generators only)."""
    build_dir = build_dir or SIZE_DIR
    links = []
    for d, subdirs, files in os.walk(build_dir):
        # A build tree inside this one (build/asan, build/size) is another
        # build, with link lines of its own.
        subdirs[:] = [s for s in subdirs
                      if not os.path.exists(os.path.join(d, s, "CMakeCache.txt"))]
        if d.endswith(os.path.join("CMakeFiles", name + ".dir")) and "link.txt" in files:
            links.append(os.path.join(d, "link.txt"))
    if not links:
        return None
    where = os.path.dirname(os.path.dirname(os.path.dirname(links[0])))
    with open(links[0]) as f:
        words = f.read().split()
    inputs = [os.path.normpath(os.path.join(where, w)) for w in words
              if w.endswith((".o", ".a")) and "libplatform_" not in w]
    undefined = symbols(["-u"] + inputs) - symbols(["--defined-only"] + inputs)
    library = sh(["g++", "-print-file-name=libstdc++.so.6"]).strip()
    needed = sorted(undefined & symbols(["-D", "--defined-only", library]))
    if not needed:
        return []
    names = sh(["c++filt"] + needed).replace(
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
        "std::string")
    return sorted(set(names.split("\n")) - {""})


def check_cxx_runtime(build_dir):
    """Prints what each program's own code takes from libstdc++.so; True when
    the check fails: a program needs something and is not on
    STILL_NEEDS_CXX_RUNTIME, a listed one needs nothing, or a built program
    has no link line to read. Programs that this build leaves out (their
    switch off) are skipped."""
    failed = False
    for name in PROGRAMS:
        needs = own_cxx_runtime_needs(name, build_dir)
        listed = STILL_NEEDS_CXX_RUNTIME.get(name)
        if needs is None:
            built = os.path.exists(os.path.join(build_dir, "bin", name))
            failed |= built
            print(f"  {name:<18} {'no link line found FAILED' if built else 'not built'}")
            continue
        if not needs:
            failed |= listed is not None
            print(f"  {name:<18} nothing" + (
                " FAILED: take it off STILL_NEEDS_CXX_RUNTIME" if listed else ""))
            continue
        failed |= listed is None
        verdict = f"still needs it ({listed})" if listed else "FAILED: needs libstdc++.so"
        print(f"  {name:<18} {verdict}\n  {'':<18} " + f"\n  {'':<18} ".join(needs))
    return failed


def under_tmp(path):
    return os.path.realpath(path).startswith("/tmp/")


def outside_tmp(path):
    """path, or /var/tmp when path lies below /tmp."""
    return "/var/tmp" if under_tmp(path) else path


def stripped_size(path):
    tmp = tempfile.mktemp()
    shutil.copy(path, tmp)
    sh(["strip", "--strip-all", tmp])
    size = os.path.getsize(tmp)
    os.unlink(tmp)
    return size


def needed_libs(path):
    out = sh(["objdump", "-p", path])
    return [l.split()[1] for l in out.splitlines() if l.strip().startswith("NEEDED")]


def memory(pid):
    """(rss, pss, private, private dirty) in KiB from /proc/PID/smaps_rollup.
    Private clean pages are file pages that no other process has mapped at
    the moment (a library's text counts as private when nothing else on the
    machine uses that library), so they vary with what else runs; private
    dirty pages (heap, stack, .bss, relocated data) do not."""
    vals = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                try:
                    vals[parts[0][:-1]] = int(parts[1])
                except ValueError:
                    pass
    return (vals.get("Rss", 0), vals.get("Pss", 0),
            vals.get("Private_Clean", 0) + vals.get("Private_Dirty", 0),
            vals.get("Private_Dirty", 0))


def mappings(pid):
    """Private memory per mapping in KiB: {name: [private_clean, private_dirty]}.
    A file's mappings count under its base name (text, data, relocated pages,
    and the anonymous mapping right after them, which holds its .bss); the
    rest is [heap], [stack] or [anon]. File-backed pages that only this
    process has touched count as private clean."""
    out = {}
    name = None
    last_file, last_end = None, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if not parts[0].endswith(":"):
                start, end = (int(x, 16) for x in parts[0].split("-"))
                path = parts[5] if len(parts) > 5 else ""
                if path.startswith("/"):
                    name = last_file = os.path.basename(path)
                elif path in ("[heap]", "[stack]"):
                    name, last_file = path, None
                elif not path and last_file and start == last_end:
                    name = last_file
                else:
                    name, last_file = "[anon]", None
                last_end = end
                out.setdefault(name, [0, 0])
            elif parts[0] == "Private_Clean:":
                out[name][0] += int(parts[1])
            elif parts[0] == "Private_Dirty:":
                out[name][1] += int(parts[1])
    return out


DETAIL = {}


@contextlib.contextmanager
def libraries_shared(pid):
    """Maps every file that pid has mapped, its own program excepted, into
    this process too and touches each page, for as long as the block runs.
    A page of a library then counts as shared, as it does on the device,
    where other daemons map the same libraries, whatever else happens to run
    on this machine; what stays private is the program's own text and the
    pages that the process alone has written."""
    exe = os.stat(f"/proc/{pid}/exe")
    held, seen = [], set()
    with open(f"/proc/{pid}/maps") as f:
        ranges = [line.split()[0] for line in f if len(line.split()) > 5
                  and line.split()[5].startswith("/")]
    for r in ranges:
        try:
            fd = os.open(f"/proc/{pid}/map_files/{r}", os.O_RDONLY)
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            key = (st.st_dev, st.st_ino)
            if key in seen or key == (exe.st_dev, exe.st_ino) or st.st_size == 0:
                continue
            seen.add(key)
            m = mmap.mmap(fd, 0, access=mmap.ACCESS_READ)
            for i in range(0, len(m), mmap.PAGESIZE):
                m[i]
            held.append(m)
        finally:
            os.close(fd)
    try:
        yield
    finally:
        for m in held:
            m.close()


def snapshot(name, pid):
    """Memory of pid now; its per-mapping figures are kept for the detail."""
    with libraries_shared(pid):
        DETAIL[name] = mappings(pid)
        return memory(pid)


def peak(pid, seconds, during=None):
    """Highest private figure (with its rss and pss) while during() runs."""
    with libraries_shared(pid):
        return _peak(pid, seconds, during)


def _peak(pid, seconds, during):
    best = memory(pid)
    end = time.monotonic() + seconds
    worker = None
    if during:
        import threading
        worker = threading.Thread(target=during)
        worker.start()
    while time.monotonic() < end or (worker and worker.is_alive()):
        m = memory(pid)
        if m[2] > best[2]:
            best = m
        time.sleep(0.02)
    return best


def measure_agent(refs, rows):
    with tav.Broker() as broker, tav.Ubusd() as bus:
        ref = tav.Proc([os.path.join(refs, "ref_mqtt_idle"), "127.0.0.1", str(broker.port)])
        ref.wait_for("connected")
        time.sleep(1)
        rows.append(("ref_mqtt_idle (C libmosquitto)", "idle", snapshot("ref_mqtt_idle", ref.pid)))
        ref.terminate()

        work = tav.tempdir()
        upper = os.path.join(work, "sbin")
        tav.write_script(os.path.join(upper, "tavapi"),
                         'echo "rpc/bench"\necho "reply one"\necho "reply two"\n')
        tav.write_script(os.path.join(upper, "hotplug-call"), "exit 0\n")
        argv = tav.ns_argv([os.path.join(SIZE_DIR, "bin", "tavac"), "-b", "127.0.0.1", "-p",
                            str(broker.port), "-i", "bench", "-S"],
                           overlays={"/usr/sbin": upper}, work=work)
        agent = tav.Proc(argv, extra_env=bus.env)
        try:
            agent.wait_for("connect to mqtt server ok", 10, stream="err")
            pid = tav.find_descendant(agent.pid, "tavac")
            time.sleep(1)
            rows.append(("tavac", "idle", snapshot("tavac", pid)))
            sub = broker.sub("rpc/bench")
            time.sleep(0.5)

            def burst():
                subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q",
                                "1", "-t", "upload/bench", "-l"],
                               input="\n".join(f"m{i}" for i in range(1000)) + "\n",
                               text=True, capture_output=True, timeout=120)
                tav.wait_until(lambda: sub.count(r"rpc/bench reply two") >= 1000, 120,
                               what="1000 replies")

            rows.append(("tavac", "1000-message burst", peak(pid, 1, burst)))
            sub.kill()
        finally:
            agent.terminate()


def measure_loop_daemons(refs, rows):
    ref = tav.Proc([os.path.join(refs, "ref_loop_daemon")])
    ref.wait_for("running")
    time.sleep(1)
    rows.append(("ref_loop_daemon (C uloop)", "idle", snapshot("ref_loop_daemon", ref.pid)))
    ref.terminate()

    tag = f"fp{os.getpid()}"
    with tav.Ubusd() as bus, tav.NetNamespaces(tag, [(f"{tag}-a", "eth0", "10.99.0.1/24")]) as net:
        tav.become_subreaper()
        ns = f"{tag}-a"
        argv = ["ip", "netns", "exec", ns, os.path.join(SIZE_DIR, "bin", "tavdis"), "-i", "eth0",
                "-p", "1883", "-P", "mqtt"]
        starter = tav.Proc(argv, extra_env=bus.env)
        starter.wait(10)
        pid = tav.wait_until(lambda: next((p for p in tav.children(os.getpid())
                                           if tav.exe_name(p) == "tavdis"), None), 10,
                             what="tavdis daemon")
        try:
            time.sleep(1)
            rows.append(("tavdis", "idle", snapshot("tavdis", pid)))

            def flood():
                request = bytes.fromhex("fedcbaff0101") + bytes(8)
                code = ("import socket,time\n"
                        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                        "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
                        f"r=bytes.fromhex('{request.hex()}')\n"
                        "end=time.time()+3\n"
                        "while time.time()<end:\n"
                        "  s.sendto(r,('10.99.0.1',32200)); s.sendto(b'garbage'*20,('10.99.0.1',32200))\n")
                subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", code], timeout=30)

            rows.append(("tavdis", "request and garbage flood", peak(pid, 0.5, flood)))
        finally:
            os.kill(pid, 15)
            tav.reap(pid)
        del net

    # tavstaroam runs with a private /tmp, which hides whatever lies below
    # /tmp outside: its work directory lives elsewhere, and so does its
    # binary when the checkout is under /tmp.
    work = tempfile.mkdtemp(prefix="footprint-roam-", dir=outside_tmp(SIZE_DIR))
    tav._scratch.append(work)
    binary = os.path.join(SIZE_DIR, "bin", "tavstaroam")
    if under_tmp(binary):
        binary = shutil.copy(binary, os.path.join(work, "tavstaroam"))
        os.sync()  # fresh file pages count as dirty
    uci = os.path.join(work, "config")
    tav.write_file(os.path.join(uci, "wireless"),
                   "config wifi-iface 'sta0'\n\toption ifname 'wlan0'\n\toption s_s1 '1'\n")
    sim = os.path.join(work, "sim")
    tav.write_file(os.path.join(sim, "wlan0"),
                   "bssid=00:11:22:33:44:55\nssid=bench\nfrequency=2412\nsignal=-80\n")
    tools = os.path.join(work, "tools")
    for name in ("wpa_cli", "tavled"):
        tav.write_script(os.path.join(tools, name), "exit 0\n")
    tav.write_script(os.path.join(tools, "tavbss.sh"), "echo 2412\necho 5180\n")
    env = {"UCI_CONFIG_DIR": uci, "IWINFO_SIM_DIR": sim,
           "PATH": tools + ":" + os.environ["PATH"]}
    roam = tav.Proc(tav.ns_argv([binary], tmpfs=["/tmp", "/run"], work=os.path.join(work, "ovl")),
                    extra_env=env)
    try:
        pid = tav.find_descendant(roam.pid, "tavstaroam")
        time.sleep(3)
        rows.append(("tavstaroam", "idle between ticks", snapshot("tavstaroam", pid)))
        rows.append(("tavstaroam", "roaming cycles (weak signal)", peak(pid, 8)))
    finally:
        roam.terminate()


def main():
    print(f"Building for size (-Os) in {os.path.relpath(SIZE_DIR, SRC)} ...", flush=True)
    refs = build_for_size()
    print("\nStripped size (x86-64, -Os)")
    print(f"  {'program':<18} {'bytes':>8}  {'KiB':>6}  limit  shared libraries")
    failed = False
    for name in PROGRAMS:
        path = os.path.join(SIZE_DIR, "bin", name)
        if not os.path.exists(path):
            print(f"  {name:<18} missing")
            failed = True
            continue
        size = stripped_size(path)
        ok = size < SIZE_LIMIT
        failed |= not ok
        print(f"  {name:<18} {size:>8}  {size / 1024:>6.1f}  {'ok' if ok else 'OVER'}   "
              + " ".join(needed_libs(path)))
    for name in ("ref_mqtt_idle", "ref_loop_daemon"):
        path = os.path.join(refs, name)
        print(f"  {name:<18} {stripped_size(path):>8}  (C reference)")

    print("\nWhat each program's own code takes from libstdc++.so (the host stand-ins left out)")
    failed |= check_cxx_runtime(SIZE_DIR)

    rows = []
    measure_agent(refs, rows)
    measure_loop_daemons(refs, rows)
    print("\nMemory (KiB, from /proc/PID/smaps_rollup, libraries held shared)")
    print(f"  {'process':<32} {'state':<30} {'rss':>6} {'pss':>6} {'private':>8} {'dirty':>6}")
    for name, state, (rss, pss, priv, dirty) in rows:
        print(f"  {name:<32} {state:<30} {rss:>6} {pss:>6} {priv:>8} {dirty:>6}")

    def private(name, state):
        return next(r[2][2] for r in rows if r[0].startswith(name) and r[1].startswith(state))

    print("\nPrivate memory idle per mapping (KiB, from /proc/PID/smaps)")
    for name, maps in DETAIL.items():
        clean = sum(c for c, _ in maps.values())
        dirty = sum(d for _, d in maps.values())
        print(f"  {name:<28} {'clean':>6} {'dirty':>6}")
        for lib, (c, d) in sorted(maps.items(), key=lambda kv: -sum(kv[1])):
            if c + d:
                print(f"    {lib:<26} {c:>6} {d:>6}")
        print(f"    {'total':<26} {clean:>6} {dirty:>6}")
    print("  On this host the OpenWrt libraries are platform/'s stand-ins, linked statically:\n"
          "  their text counts in the program's own mapping, and the host libubus's read\n"
          "  buffer in [heap]. On the device they are shared libraries.")

    print("\nTargets (private memory idle)")
    checks = [("tavac", private("tavac", "idle"), private("ref_mqtt_idle", "idle")),
              ("tavdis", private("tavdis", "idle"), private("ref_loop_daemon", "idle")),
              ("tavstaroam", private("tavstaroam", "idle"), private("ref_loop_daemon", "idle"))]
    for name, mine, ref in checks:
        ratio = mine / ref if ref else float("inf")
        ok = ratio <= 1.2
        failed |= not ok
        print(f"  {name:<12} {mine:>6} KiB = {ratio:.2f} x reference {'ok' if ok else 'MISSED'}"
              f" (target <= 1.2)")
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--check-cxx-runtime"]:
        build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(SRC, "build"))
        print(f"What each program's own code takes from libstdc++.so ({build})")
        sys.exit(1 if check_cxx_runtime(build) else 0)
    sys.exit(main())
