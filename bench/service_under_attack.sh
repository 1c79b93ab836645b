#!/usr/bin/env bash
# The service under three clients at once, inside the test sandbox (private mounts, network and
# pid namespace: the host's socket, log and configuration are never touched). Needs root.
#
#   - one client sends a chunked request whose chunk extension never ends, again and again;
#   - one client holds 2000 connections that never send a byte (reopening those the service
#     closes), while the service runs under a limit of 1024 descriptors;
#   - one client posts entries with `zerun-server log`, one after the other.
#
# Targets: the service stays under 64 MiB resident the whole time, and every entry is recorded
# (each `zerun-server log` answers within its own time limit).
#
# Usage: bench/service_under_attack.sh [ZERUN_BINARY] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../build/test/zerun-server}")
seconds=${2:-30}
state=$(mktemp -d /tmp/zerun-attack-XXXXXX)
trap 'rm -rf "$state"' EXIT

cat >"$state/attack.py" <<'PY'
import os, socket, subprocess, sys, threading, time

binary, seconds = sys.argv[1], float(sys.argv[2])
sock = "/run/zerun-server.sock"
stop = time.monotonic() + seconds
pid = int(open("/run/sandbox/service.pid").read())
stats = {"rss_max": 0, "hwm": 0, "ext_answers": 0, "ext_bytes": 0, "idle_held": 0, "idle_reopened": 0,
         "ok": 0, "failed": 0, "lat": []}

def rss():
    with open("/proc/%d/status" % pid) as f:
        fields = dict(l.split(":", 1) for l in f if ":" in l)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])

def sampler():
    while time.monotonic() < stop:
        r, h = rss()
        stats["rss_max"] = max(stats["rss_max"], r)
        stats["hwm"] = h
        time.sleep(0.05)

def endless_extension():
    head = (b"POST /log HTTP/1.1\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n1;")
    block = b"e" * 65536
    while time.monotonic() < stop:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(sock)
            s.sendall(head)
            while time.monotonic() < stop:
                s.sendall(block)
                stats["ext_bytes"] += len(block)
        except OSError:
            pass
        try:
            s.settimeout(2)
            if s.recv(64).startswith(b"HTTP/1.1 400"):
                stats["ext_answers"] += 1
        except OSError:
            pass
        s.close()

def idle_holder():
    conns = []
    while time.monotonic() < stop:
        alive = []
        for s in conns:
            try:
                if s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b"":
                    s.close()
                    stats["idle_reopened"] += 1
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        conns = alive
        while len(conns) < 2000:
            s = socket.socket(socket.AF_UNIX)
            s.setblocking(False)
            try:
                s.connect(sock)
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                break
            conns.append(s)
        stats["idle_held"] = len(conns)
        time.sleep(0.2)
    for s in conns:
        s.close()

def poster():
    n = 0
    while time.monotonic() < stop:
        t = time.monotonic()
        try:
            r = subprocess.run([binary, "log", "-c", "bench", "info", "entry %d" % n], capture_output=True, timeout=30)
            ok = r.returncode == 0
        except subprocess.TimeoutExpired:
            ok = False
        stats["lat"].append(time.monotonic() - t)
        stats["ok" if ok else "failed"] += 1
        n += 1

threads = [threading.Thread(target=f) for f in (sampler, endless_extension, idle_holder)]
for t in threads:
    t.start()
time.sleep(1)  # the attack is under way before the first entry
poster()
for t in threads:
    t.join()
lat = sorted(stats["lat"]) or [0]
pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] * 1000
recorded = sum(1 for l in open("/var/log/zerun/zerun.log") if "bench: entry" in l)
print("service resident memory: max %.1f MiB (peak VmHWM %.1f MiB), target under 64 MiB"
      % (stats["rss_max"] / 1024, stats["hwm"] / 1024))
print("entries: %d posted, %d answered, %d failed, %d in the log" % (stats["ok"] + stats["failed"], stats["ok"],
                                                                    stats["failed"], recorded))
print("zerun-server log round trip: median %.1f ms, 99th percentile %.1f ms, max %.1f ms"
      % (pct(0.5), pct(0.99), lat[-1] * 1000))
print("endless extension: %.1f MiB sent, answered 400 %d times" % (stats["ext_bytes"] / 1048576, stats["ext_answers"]))
print("idle connections: %d held at the end, %d closed by the service and reopened"
      % (stats["idle_held"], stats["idle_reopened"]))
ok = stats["rss_max"] < 64 * 1024 and stats["failed"] == 0 and recorded == stats["ok"]
print("result: " + ("targets met" if ok else "TARGETS MISSED"))
sys.exit(0 if ok else 1)
PY

bash "$here/../tests/support/sandbox.sh" --state "$state" --keep "$(dirname "$binary")" --keep "$here/.." -- bash -c '
set -e
binary=$1 seconds=$2
prlimit --nofile=1024:1024 "$binary" service >/run/sandbox/service.out 2>&1 &
echo $! >/run/sandbox/service.pid
for i in $(seq 400); do
    curl -s -o /dev/null --unix-socket /run/zerun-server.sock http://localhost/ && break
    sleep 0.025
done
ulimit -n 8192
python3 /run/sandbox/attack.py "$binary" "$seconds"
' attack "$binary" "$seconds"
