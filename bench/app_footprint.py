#!/usr/bin/python3
"""Footprint of the running application: time from start to the bar shown, idle CPU with the bar
shown (its polls and guards), and memory (PSS summed over the application's processes, the web
processes included), with the bar alone and with the settings dialog open. Beside the idle bar,
in the same run and for as long, a bare WebKitGTK window with the application's switches
(bench_bare_webview) sets the reference; both report the web process's wake-ups per second
(timeslices run, all its threads and its main thread).

Run under a private X server with a window manager:
    tests/support/with_xvfb.sh --wm bench/app_footprint.py build/default/src/app/quillorin [idle seconds] [--threads]

--settle S waits S seconds after the start before measuring (15: the start-up's last steps and
the collections after them are over by then).

--reference PATH names the bare window's program (build/default/bench/bench_bare_webview beside
the application's build by default).

--bus runs it on the session bus of the environment (start it under tests/support/with_session_bus.sh)
instead of none, and names any accessibility service that started on it although NO_AT_BRIDGE=1
asks for none.

--threads also prints, for the bar's idle window, each thread's CPU time and timeslices run
(wake-ups and preemptions, from /proc/PID/task/TID/schedstat), grouped by process and thread
name, busiest first.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time



def descendants(root):
    kids = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        kids.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def used_between(before, after):
    """CPU nanoseconds and timeslices the threads used between two thread_stats readings, for
    all threads and for the web processes' (all their threads, their main threads). Threads
    that started in between count from zero, those that ended are left out. schedstat is finer
    than the clock ticks of /proc/PID/stat, which an idle window may not move in a minute."""
    ns = web = web_main = 0
    for key, (pname, _, ns1, slices1) in after.items():
        _, _, ns0, slices0 = before.get(key, (pname, "", 0, 0))
        ns += ns1 - ns0
        if pname.startswith("WebKitWebProces"):
            web += slices1 - slices0
            if key[0] == int(key[1]):
                web_main += slices1 - slices0
    return ns, web, web_main


def pss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def thread_stats(pids):
    """{(pid, tid): (process name, thread name, cpu ns, timeslices)} from each thread's schedstat."""
    out = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                pname = f.read().strip()
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            try:
                with open(f"/proc/{p}/task/{t}/comm") as f:
                    tname = f.read().strip()
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    ns, _, slices = (int(x) for x in f.read().split())
            except OSError:
                continue
            out[(p, t)] = (pname, tname, ns, slices)
    return out


def print_threads(before, after, seconds):
    """What each thread used between the two readings, summed over threads of the same names
    (threads that started or ended in between count from zero or are left out)."""
    groups = {}
    for key, (pname, tname, ns, slices) in after.items():
        _, _, ns0, slices0 = before.get(key, (pname, tname, 0, 0))
        cell = groups.setdefault((pname, tname), [0, 0])
        cell[0] += ns - ns0
        cell[1] += slices - slices0
    rows = sorted(((ns, slices, key) for key, (ns, slices) in groups.items()), reverse=True)
    print(f"{'process':<20} {'thread':<20} {'cpu %':>7} {'wakes/s':>8}")
    for ns, slices, (pname, tname) in rows:
        if ns <= 0 and slices <= 0:
            continue
        print(f"{pname:<20} {tname:<20} {ns / 1e7 / seconds:7.4f} {slices / seconds:8.2f}")


def accessibility_services():
    """The accessibility names owned on the session bus (the launcher's and the registry's)."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.ListNames"], capture_output=True, text=True).stdout
    return sorted({w.strip('"') for w in out.split() if w.startswith('"org.a11y')})


def run(exe, idle_s, dialog, threads=False, bus=False, reference=None, settle_s=15):
    """One start of `exe` (or of the bare window `reference`), measured over idle_s seconds."""
    if reference is not None:
        exe = reference
    home = tempfile.mkdtemp(prefix="q-footprint-")
    env = {
        "PATH": "/usr/bin:/bin",
        "DISPLAY": os.environ["DISPLAY"],
        "HOME": home,
        "XDG_DATA_HOME": f"{home}/data",
        "XDG_CONFIG_HOME": f"{home}/config",
        "XDG_RUNTIME_DIR": f"{home}/run",
        "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"] if bus else f"unix:path={home}/no-bus",
        "NO_AT_BRIDGE": "1",
        "QUILLORIN_RELAY_DISABLED": "0",
    }
    os.makedirs(f"{home}/run", mode=0o700)
    if dialog:
        env["QUILLORIN_OPEN_DIALOG"] = dialog
    log = f"{home}/data/com.quillorin.app/activity_logs.txt"
    t0 = time.monotonic()
    app = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=home)
    shown = None
    while reference is None and time.monotonic() - t0 < 30:
        try:
            with open(log) as f:
                if "startup_window_shown" in f.read():
                    shown = time.monotonic() - t0
                    break
        except OSError:
            pass
        time.sleep(0.01)
    time.sleep(settle_s)  # let the start-up settle (its steps, a dialog's load, the collections after them)
    if bus:
        print(f"accessibility services on the bus: {', '.join(accessibility_services()) or 'none'}")
    pids = descendants(app.pid)
    t_before, w0 = thread_stats(pids), time.monotonic()
    time.sleep(idle_s)
    pids = descendants(app.pid)
    t_after, w1 = thread_stats(pids), time.monotonic()
    used_ns, web_slices, web_main_slices = used_between(t_before, t_after)
    if threads:
        print_threads(t_before, t_after, w1 - w0)
    pss = pss_kb(pids)
    app.terminate()
    app.wait(timeout=10)
    shutil.rmtree(home, ignore_errors=True)
    cpu = used_ns / 1e9 / (w1 - w0) * 100
    wakes = (web_slices / (w1 - w0), web_main_slices / (w1 - w0))
    return shown, cpu, pss / 1024, len(pids), wakes


def main():
    threads = "--threads" in sys.argv[1:]
    bus = "--bus" in sys.argv[1:]
    argv = sys.argv[1:]
    reference = None
    if "--reference" in argv:
        i = argv.index("--reference")
        reference = os.path.abspath(argv[i + 1])
        del argv[i:i + 2]
    settle_s = 15
    if "--settle" in argv:
        i = argv.index("--settle")
        settle_s = float(argv[i + 1])
        del argv[i:i + 2]
    args = [a for a in argv if a not in ("--threads", "--bus")]
    exe = os.path.abspath(args[0])
    idle_s = float(args[1]) if len(args) > 1 else 60
    if reference is None:
        reference = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(exe))), "bench", "bench_bare_webview")
    shown, cpu, pss, n, wakes = run(exe, idle_s, None, threads, bus, settle_s=settle_s)
    print(f"bar: start_to_shown_ms={shown * 1000:.0f} idle_cpu_percent_of_one_core={cpu:.4f} over {idle_s:.0f} s "
          f"pss_mb={pss:.0f} processes={n} web_wakeups_per_s={wakes[0]:.2f} web_main_wakeups_per_s={wakes[1]:.2f}")
    if os.path.exists(reference):
        _, cpu_r, pss_r, n_r, wakes_r = run(exe, idle_s, None, threads, bus, reference=reference, settle_s=settle_s)
        print(f"bare webview: idle_cpu_percent_of_one_core={cpu_r:.4f} over {idle_s:.0f} s pss_mb={pss_r:.0f} "
              f"processes={n_r} web_wakeups_per_s={wakes_r[0]:.2f} web_main_wakeups_per_s={wakes_r[1]:.2f}")
        print(f"idle cpu bar / bare webview = {cpu / cpu_r if cpu_r > 0 else float('inf'):.1f} (goal: within 3)")
    else:
        print(f"no reference: {reference} is not built")
    _, cpu_d, pss_d, n_d, _ = run(exe, min(idle_s, 10), "main", bus=bus, settle_s=3)
    print(f"bar+dialog: idle_cpu_percent_of_one_core={cpu_d:.2f} pss_mb={pss_d:.0f} processes={n_d}")


if __name__ == "__main__":
    main()
