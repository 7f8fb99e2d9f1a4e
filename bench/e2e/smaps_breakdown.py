#!/usr/bin/env python3
"""Where a process's resident memory is: /proc/PID/smaps grouped into the program, shared libraries,
the main heap, other malloc arenas, thread stacks and other anonymous memory; with the thread count.
Besides RSS, each group's private memory (pages no other process shares; file pages of the program
and libraries are mostly shared and clean, so the kernel can drop them under pressure).

    bench/e2e/smaps_breakdown.py PID
"""
import os
import re
import subprocess
import sys


def static_tls(exe):
    """The program's PT_TLS size: every thread gets (and clears) a block this large."""
    try:
        out = subprocess.run(["readelf", "-lW", exe], capture_output=True, text=True).stdout
    except OSError:
        return "?"
    for line in out.splitlines():
        f = line.split()
        if f and f[0] == "TLS":
            return int(f[5], 16)
    return 0


def main():
    pid = sys.argv[1]
    groups = {}
    exe = os.path.realpath(f"/proc/{pid}/exe")
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                size_kb = (int(m.group(2), 16) - int(m.group(1), 16)) // 1024
                perms, name = m.group(3), m.group(4).strip()
                if name == exe:
                    cur = "program"
                elif name.startswith("/"):
                    cur = "libraries"
                elif name == "[heap]":
                    cur = "main heap"
                elif name == "[stack]":
                    cur = "main stack"
                elif name.startswith("["):
                    cur = "kernel/vdso"
                elif perms == "rw-p" and 8000 <= size_kb <= 8200:
                    cur = "thread stacks"  # the default 8 MiB thread stack (its guard page is apart)
                elif perms == "rw-p":
                    cur = "anon (arenas, pools)"
                else:
                    cur = "anon (other)"
                groups.setdefault(cur, [0, 0, 0])[1] += size_kb
                continue
            if line.startswith("Rss:") and cur:
                groups[cur][0] += int(line.split()[1])
            if line.startswith(("Private_Clean:", "Private_Dirty:")) and cur:
                groups[cur][2] += int(line.split()[1])
    threads = len(os.listdir(f"/proc/{pid}/task"))
    total = sum(g[0] for g in groups.values())
    private = sum(g[2] for g in groups.values())
    print(f"  RSS {total} kB ({private} kB private), {threads} threads, static TLS {static_tls(exe)} bytes per thread")
    for name, (rss, size, priv) in sorted(groups.items(), key=lambda kv: -kv[1][0]):
        print(f"    {name:<22} {rss:>7} kB resident, {priv:>6} kB private  ({size} kB mapped)")


if __name__ == "__main__":
    main()
