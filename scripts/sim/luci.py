"""Serves the web interface's status pages of a simulated device on a
loopback port, for a person to look at in a browser: OpenWrt's rpcd and
uhttpd with LuCI's runtime and the app's pages, and the programs at work
(tavac against mosquitto, a device's tavdis that found its controller,
tavstaroam on the simulated radio), with a little traffic: a device
uploading, clients coming and going, the signal drifting. Runs until
Ctrl-C (or --seconds N), then stops everything it started."""

import argparse
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
import luci  # noqa: E402
import tav  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--port", type=int, default=8080, help="loopback port to serve on (default 8080)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (default: at Ctrl-C)")
    args = ap.parse_args()
    build = os.environ.get("TAV_BUILD_DIR", os.path.join(tav.SOURCE_DIR, "build"))
    luci.enter_private_mounts()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    web = devices = None
    try:
        web = luci.Web(build, port=args.port)
        devices = luci.Devices(web, f"ls{os.getpid() % 10000}")
        print(f"The status pages: {luci.page_url(web.port, 'agent')}")
        for name, password, groups in luci.LOGINS:
            print(f"  login {name} / {password} (ACL groups {', '.join(groups)})")
        print("Ctrl-C stops the simulation.", flush=True)
        end = time.monotonic() + args.seconds if args.seconds else None
        step = 0
        while end is None or time.monotonic() < end:
            time.sleep(min(2, end - time.monotonic()) if end else 2)
            step += 1
            devices.upload(f'{{"type":"status","seq":{step}}}')
            web.call("tavac", "update_client", {"id": f"ap-{step % 40:04d}", "info": f"floor {step % 5}"})
            devices.set_radio("0A:00:00:00:00:02", 5180, random.randint(-72, -45))
    except KeyboardInterrupt:
        pass
    finally:
        if devices:
            devices.close()
        if web:
            web.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
