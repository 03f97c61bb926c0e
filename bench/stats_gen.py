#!/usr/bin/env python3
"""Writes a timing log shaped like one pooled across many repositories.

Usage: stats_gen.py PATH [ROWS] [RECENT_FRACTION] [SPACED_PATH]

Rows are in time order, as runs append them: the oldest (1 - RECENT_FRACTION)
spread over the year before the last 30 days, the rest over the last 29 days.
PATH gets them in the form pondrik writes; SPACED_PATH, when given, the same
rows with a space after every ":" and "," as other JSON writers put them.
"""
import json
import random
import sys
import time

DAY = 86400
STEPS = [("ruff fix", "fix"), ("ruff format", "fix"), ("ruff check", "check"), ("ty check", "check")]


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def rows_of(count, recent, rng, now):
    old_rows = int(count * (1 - recent))
    old_start, old_end = now - 395 * DAY, now - 31 * DAY
    new_start, new_end = now - 29 * DAY, now - 60
    for i in range(count):
        if i < old_rows:
            t = old_start + (old_end - old_start) * i // max(old_rows, 1)
        else:
            t = new_start + (new_end - new_start) * (i - old_rows) // max(count - old_rows, 1)
        steps = []
        total = 0
        for name, phase in STEPS:
            ms = int(rng.lognormvariate(4.5, 0.8))
            total += ms
            step = {"name": name, "phase": phase, "ms": ms}
            if rng.random() < 0.002:
                step.update({"exit": -1, "timed_out": True})
            else:
                step["exit"] = int(rng.random() < 0.05)
            steps.append(step)
        yield {
            "ts": stamp(t),
            "repo": "service-%02d" % rng.randrange(40),
            "head": "%07x" % rng.randrange(1 << 28),
            "files": rng.randrange(1, 30),
            "total_ms": total + rng.randrange(5, 40),
            "venv_auto_activated": rng.random() < 0.3,
            "steps": steps,
        }


def main():
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    recent = float(sys.argv[3]) if len(sys.argv) > 3 else 0.10
    spaced_path = sys.argv[4] if len(sys.argv) > 4 else None
    exact = open(path, "w", encoding="utf-8")
    spaced = open(spaced_path, "w", encoding="utf-8") if spaced_path else None
    chunks = ([], [])
    for row in rows_of(count, recent, random.Random(7), int(time.time())):
        chunks[0].append(json.dumps(row, separators=(",", ":")) + "\n")
        if spaced:
            chunks[1].append(json.dumps(row) + "\n")
        if len(chunks[0]) == 10000:
            for out, chunk in zip((exact, spaced), chunks):
                if out:
                    out.write("".join(chunk))
                chunk.clear()
    for out, chunk in zip((exact, spaced), chunks):
        if out:
            out.write("".join(chunk))
            out.close()


if __name__ == "__main__":
    main()
