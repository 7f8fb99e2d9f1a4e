#!/usr/bin/env python3
"""The connect path of one daemon run as a timeline: each step's time since the connect message went
out and the gap since the step before, from three sources with wall-clock times:

  - the daemon's own log (its in-memory log ring read through the local API, "/logs", whose entries
    carry nanosecond timestamps; the log file has whole seconds only);
  - `ip -ts monitor link address route` in the daemon's network namespace (what the kernel saw);
  - tcpdump -tt -q of the fake control's side of the WebSocket (when the connect message is sent);
  - bench/startup/pinger.py (the first echo the kernel accepted, the first echo answered).

    timeline.py DIR SITE_PUBKEY SERVER_IP SUBNET TUNNEL_IP

DIR holds register.log (the fake control's register hook stamps it just before the connect message
goes out), client.started, logs.json (the ring read at the first answered echo) and logs.later.json
(read again once the rest of the sites are set up), monitor.txt and ping.out. Prints the table and a last line
"total_ms <connect message -> first ping answered>".
"""
import datetime
import json
import re
import sys


def parse_iso(text):
    """RFC 3339 with up to 9 fractional digits (the log ring) or none (ip -ts, local time)."""
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)?$", text)
    if not m:
        return None
    base, frac, zone = m.groups()
    t = datetime.datetime.fromisoformat(base + ("+00:00" if zone == "Z" else (zone or "")))
    return t.timestamp() + (float("0." + frac) if frac else 0.0)


def first_float(path, index=0):
    try:
        with open(path) as f:
            return float(f.readline().split()[index])
    except (OSError, ValueError, IndexError):
        return None


def log_events(path, short_key):
    """(time, label) for each step the daemon logs on the connect path; first occurrence each."""
    by_id = {}
    for p in (path, path.replace("logs.json", "logs.later.json")):
        try:
            for e in json.load(open(p)):
                by_id[e.get("id")] = e
        except (OSError, ValueError, AttributeError):
            pass
    entries = [by_id[k] for k in sorted(k for k in by_id if isinstance(k, int))]
    # Lines between the two reads that the ring no longer held
    lost = sum(b - a - 1 for a, b in zip((e["id"] for e in entries), (e["id"] for e in entries[1:])) if b - a > 1)
    rules = [
        ("daemon: WebSocket connected", lambda m: m.startswith("Websocket Connected")),
        ("daemon: register message sent", lambda m: "Sending message: client/wg/register" in m),
        ("connect message received by the daemon", lambda m: m.startswith("Received message:") and "tunnelIP" in m),
        ("WireGuard device up (TUN, middle device, bind made)", lambda m: "Interface state was Down, requested Up" in m),
        ("interface step starts (DNS proxy made)", lambda m: m.startswith("The tunnel IP is")),
        ("utility routes added", lambda m: m.startswith("Added route for remote subnet")),
        ("first site configured", lambda m: m.startswith("Configured peer")),
        ("site 1: handshake initiation sent", lambda m: f"peer({short_key}) - Sending handshake initiation" in m),
        ("site 1: handshake response received", lambda m: f"peer({short_key}) - Received handshake response" in m),
        ("connect message handled (\"WireGuard device created.\")", lambda m: m.startswith("WireGuard device created")),
    ]
    out, seen, configured, last_configured = [], set(), 0, None
    for e in entries:
        t = parse_iso(e.get("timestamp", ""))
        msg = e.get("message", "")
        if t is None:
            continue
        if msg.startswith("Configured peer"):
            configured += 1
            last_configured = t
        for label, match in rules:
            if label not in seen and match(msg):
                seen.add(label)
                out.append((t, label))
    if configured > 1:
        out.append((last_configured, f"last of {configured} sites configured"))
    return out, lost


def monitor_events(path, server, subnet, tunnel_ip):
    out, seen = [], set()
    try:
        lines = open(path).read().splitlines()
    except OSError:
        return out
    for line in lines:
        m = re.match(r"^\[([^\]]+)\]\s*(.*)$", line)
        if not m:
            continue
        t = parse_iso(m.group(1))
        body = m.group(2)
        if t is None:
            continue
        rules = [
            ("kernel: TUN interface appears", re.search(r"^\d+: utun\d+:", body) is not None),
            ("kernel: TUN interface UP", re.search(r"^\d+: utun\d+: <[^>]*\bUP\b", body) is not None),
            ("kernel: tunnel address added", f"inet {tunnel_ip}" in body and not body.startswith("Deleted")),
            ("kernel: route to the site's server", body.startswith(f"{server} dev ")),
            ("kernel: route to the site's subnet", body.startswith(f"{subnet} dev ")),
        ]
        for label, hit in rules:
            if hit and label not in seen:
                seen.add(label)
                out.append((t, label))
    return out


def main():
    d, pub, server, subnet, tunnel_ip = sys.argv[1:6]
    t0 = first_float(f"{d}/register.log")
    started = first_float(f"{d}/client.started")
    if t0 is None:
        print("  no register time; nothing to show")
        return 1
    events = []
    if started is not None:
        events.append((started, "daemon process started"))
    events.append((t0, "register hook: connect message goes out"))
    logs, lost = log_events(f"{d}/logs.json", pub[:8])
    events += logs
    events += monitor_events(f"{d}/monitor.txt", server, subnet, tunnel_ip)
    # tcpdump -tt -q of the control's side of the WebSocket: the segments with data after t0 up to the
    # daemon's first line about the message (a stall between them is the wire's, not the daemon's)
    received = next((t for t, label in logs if label.startswith("connect message received")), None)
    segments = []
    try:
        for line in open(f"{d}/wire.txt"):
            f = line.split()
            if len(f) > 2 and f[-2] == "tcp" and f[-1] != "0" and float(f[0]) >= t0:
                if received is not None and float(f[0]) > received:
                    break
                segments.append((float(f[0]), f[-1]))
    except (OSError, ValueError):
        pass
    if segments:
        events.append((segments[0][0], f"connect message: first segment on the daemon's loopback ({segments[0][1]} bytes)"))
    if len(segments) > 1:
        events.append((segments[-1][0], f"connect message: last of {len(segments)} segments ({segments[-1][1]} bytes)"))
    ping = {}
    try:
        for line in open(f"{d}/ping.out"):
            k, v = line.split()[:2]
            ping[k] = v
    except (OSError, ValueError):
        pass
    reply = None
    if ping.get("first_sent", "none") != "none":
        events.append((float(ping["first_sent"]), "ping loop: first echo accepted (route present)"))
    if ping.get("first_reply", "none") != "none":
        reply = float(ping["first_reply"])
        events.append((reply, "ping loop: first echo answered"))
    events.sort()
    print("  %9s %9s  %s" % ("ms", "gap ms", "step (ms since the connect message went out)"))
    prev = None
    for t, label in events:
        gap = "" if prev is None else "%.1f" % ((t - prev) * 1000)
        print("  %9.1f %9s  %s" % ((t - t0) * 1000, gap, label))
        prev = t
    if lost:
        print(f"  ({lost} log lines between the two reads of the daemon's log ring were lost: steps may be missing)")
    print("total_ms %s" % ("%.0f" % ((reply - t0) * 1000) if reply else "n/a"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
