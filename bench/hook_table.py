"""Prints hyperfine results as a table of medians with each runner's ratio to the floor."""
import json
import os
import sys

title, files = sys.argv[1], sys.argv[2:]
print(f"\n{title}")
print(f"{'staged':>8}  {'runner':<11}{'median ms':>10}{'x floor':>9}")
for path in files:
    staged = os.path.basename(path).rsplit("-", 1)[1].split(".")[0]
    results = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
    floor = results["floor"]
    for name, median in results.items():
        label = "nothing" if staged == "0" else staged
        print(f"{label:>8}  {name:<11}{median * 1e3:>10.1f}{median / floor:>9.2f}")
