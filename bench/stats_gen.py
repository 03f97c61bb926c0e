#!/usr/bin/env python3
"""Writes a timing log shaped like one pooled across many repositories.

Usage: stats_gen.py PATH [ROWS] [RECENT_FRACTION]

Rows are in time order, as runs append them: the oldest (1 - RECENT_FRACTION)
spread over the year before the last 30 days, the rest over the last 29 days.
"""
import random
import sys
import time

DAY = 86400
STEPS = [("ruff fix", "fix"), ("ruff format", "fix"), ("ruff check", "check"), ("ty check", "check")]


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def main():
    path = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    recent = float(sys.argv[3]) if len(sys.argv) > 3 else 0.10
    rng = random.Random(7)
    now = int(time.time())
    old_rows = int(rows * (1 - recent))
    old_start, old_end = now - 395 * DAY, now - 31 * DAY
    new_start, new_end = now - 29 * DAY, now - 60
    chunk = []
    with open(path, "w", encoding="utf-8") as out:
        for i in range(rows):
            if i < old_rows:
                t = old_start + (old_end - old_start) * i // max(old_rows, 1)
            else:
                t = new_start + (new_end - new_start) * (i - old_rows) // max(rows - old_rows, 1)
            steps = []
            total = 0
            for name, phase in STEPS:
                ms = int(rng.lognormvariate(4.5, 0.8))
                total += ms
                timed_out = rng.random() < 0.002
                tail = ',"exit":-1,"timed_out":true}' if timed_out else ',"exit":%d}' % (rng.random() < 0.05)
                steps.append('{"name":"%s","phase":"%s","ms":%d%s' % (name, phase, ms, tail))
            chunk.append(
                '{"ts":"%s","repo":"service-%02d","head":"%07x","files":%d,"total_ms":%d,'
                '"venv_auto_activated":%s,"steps":[%s]}\n'
                % (stamp(t), rng.randrange(40), rng.randrange(1 << 28), rng.randrange(1, 30),
                   total + rng.randrange(5, 40), "true" if rng.random() < 0.3 else "false",
                   ",".join(steps)))
            if len(chunk) == 10000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))


if __name__ == "__main__":
    main()
