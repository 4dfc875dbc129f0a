#!/usr/bin/python3
"""Start to the bar shown, over several starts, and where the time goes.

Run under a private X server with a window manager; the server's script also gives the run a
D-Bus session bus of its own (the app then asks it for its name, the tray and the keyring):
    tests/support/with_xvfb.sh --wm bench/startup_to_bar.py build/default/src/app/quillorin [starts] [--no-bus]

--no-bus gives the app an address where no bus listens, for the difference the bus makes.

Each start gets a fresh home, NO_AT_BRIDGE=1 and QUILLORIN_STARTUP_TRACE. Printed: the median and
the slowest start to the bar's window shown (the backend's show) and to the page's
startup_window_shown log line, the median of each start-up mark (ms from the spawn), and the
accessibility services that started on the bus (none expected).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_footprint import accessibility_services  # noqa: E402

# Marks whose first occurrence is reported, in start-up order (prefixes of the trace's names).
MARKS = ["main", "dotenv", "gtk init", "web context", "services built", "registry", "floating-bar view built",
         "floating-bar load asked", "setup hook", "keys loaded", "hotkeys spawned", "tray", "main loop",
         "floating-bar load event 0", "serve /index.html", "floating-bar load event 3", "bridge message",
         "floating-bar show"]


def one_start(exe, bus):
    home = tempfile.mkdtemp(prefix="q-startup-")
    env = {
        "PATH": "/usr/bin:/bin",
        "DISPLAY": os.environ["DISPLAY"],
        "HOME": home,
        "XDG_DATA_HOME": f"{home}/data",
        "XDG_CONFIG_HOME": f"{home}/config",
        "XDG_CACHE_HOME": f"{home}/cache",
        "XDG_RUNTIME_DIR": f"{home}/run",
        "NO_AT_BRIDGE": "1",
        "QUILLORIN_STARTUP_TRACE": "1",
    }
    env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"] if bus else f"unix:path={home}/no-bus"
    os.makedirs(f"{home}/run", mode=0o700)
    log = f"{home}/data/com.quillorin.app/activity_logs.txt"
    err_path = f"{home}/app.err"
    t0 = time.monotonic_ns()
    with open(err_path, "w") as err:
        app = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=err, cwd=home)
    logged = None
    while time.monotonic_ns() - t0 < 30e9:
        try:
            with open(log) as f:
                if "startup_window_shown" in f.read():
                    logged = (time.monotonic_ns() - t0) / 1e6
                    break
        except OSError:
            pass
        time.sleep(0.005)
    services = accessibility_services() if bus else []
    app.terminate()
    app.wait(timeout=10)
    with open(err_path) as f:
        text = f.read()
    shutil.rmtree(home, ignore_errors=True)
    marks = {}
    origin = re.search(r"startup_trace origin_ns=(\d+)", text)
    if origin:
        base = (int(origin.group(1)) - t0) / 1e6
        for m in re.finditer(r"^startup_trace \+([0-9.]+) (.*)$", text, re.M):
            for name in MARKS:
                if m.group(2).startswith(name) and name not in marks:
                    marks[name] = base + float(m.group(1))
    return logged, marks, services


def main():
    bus = "--no-bus" not in sys.argv[1:] and "DBUS_SESSION_BUS_ADDRESS" in os.environ
    args = [a for a in sys.argv[1:] if a != "--no-bus"]
    exe = os.path.abspath(args[0])
    starts = int(args[1]) if len(args) > 1 else 5
    runs = [one_start(exe, bus) for _ in range(starts)]
    logged = [r[0] for r in runs if r[0] is not None]
    shown = [r[1]["floating-bar show"] for r in runs if "floating-bar show" in r[1]]
    print(f"startup_to_bar starts={starts} bus={'yes' if bus else 'no'} "
          f"load={os.getloadavg()[0]:.1f}")
    for what, values in (("window_shown_ms", shown), ("shown_logged_ms", logged)):
        if values:
            print(f"startup_to_bar {what} median={statistics.median(values):.0f} max={max(values):.0f}")
    for name in MARKS:
        values = [r[1][name] for r in runs if name in r[1]]
        if values:
            print(f"  {statistics.median(values):7.1f}  {name}")
    if bus:
        services = sorted({s for r in runs for s in r[2]})
        print(f"accessibility services on the bus: {', '.join(services) or 'none'}")


if __name__ == "__main__":
    main()
