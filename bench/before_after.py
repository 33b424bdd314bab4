"""Before and after in one run: the discovery benchmark of git revision REV
and of this tree, alternately, ROUNDS times each (medians shown), then the
agent benchmark with --compare REV.

    python3 bench/before_after.py REV [--agent-rev REV2] [--rounds N] [--skip-agent]
                                  [-- AGENT OPTIONS]

--agent-rev compares the agent with another revision than the discovery
benchmark (when the change under test landed at different points).

Each tree runs its own bench/discovery/run.sh (single core, taskset -c 0
when available); the report says when the two benchmark sources differ.
Needs root for the agent part (see bench/agent/run.sh).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "agent"))
import bench  # noqa: E402  (bench/agent/bench.py)
import tav  # noqa: E402

DISCOVERY_BENCH = os.path.join("bench", "discovery", "bench_messages.cpp")


def discovery_rates(tree, out):
    """{row: checked per second} of one run of tree's discovery benchmark."""
    text = subprocess.run(["sh", os.path.join(tree, "bench", "discovery", "run.sh"), out],
                          check=True, capture_output=True, text=True).stdout
    rates = {}
    for line in text.splitlines():
        m = re.match(r"(\S.*?)\s{2,}[\d.]+\s+(\d+)\s", line)
        if m:
            rates[m.group(1)] = int(m.group(2))
    return rates


def same_file(a, b):
    try:
        with open(a, "rb") as fa, open(b, "rb") as fb:
            return fa.read() == fb.read()
    except OSError:
        return False


def discovery(rev, before, rounds, build):
    trees = [(rev, before), ("this tree", tav.SOURCE_DIR)]
    runs = {label: [] for label, _ in trees}
    for _ in range(rounds):
        for label, tree in trees:
            runs[label].append(discovery_rates(tree, os.path.join(build, re.sub(r"\W", "_",
                                                                              label))))
    medians = {label: {row: statistics.median(r[row] for r in rs) for row in rs[0]}
               for label, rs in runs.items()}
    print(f"discovery benchmark, datagrams checked per second on one core, median of {rounds}")
    if not same_file(os.path.join(before, DISCOVERY_BENCH),
                     os.path.join(tav.SOURCE_DIR, DISCOVERY_BENCH)):
        print(f"  (the benchmark source differs between {rev} and this tree)")
    print(f"  {'datagrams':<26} {rev:>14} {'this tree':>14}   after/before")
    for row, old in medians[rev].items():
        new = medians["this tree"].get(row)
        if new is None:
            continue
        print(f"  {row:<26} {old:>14} {new:>14}   {new / old:6.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("rev")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--agent-rev", help="the agent's before revision (default: REV)")
    ap.add_argument("--skip-agent", action="store_true")
    ap.add_argument("agent_options", nargs="*", help="more options of bench/agent/bench.py")
    args = ap.parse_args()

    build = os.path.join(tav.SOURCE_DIR, "build", "before-after")
    before = bench.source_of(args.rev, os.path.join(build, "src-" + re.sub(r"\W", "_",
                                                                         args.rev)))
    discovery(args.rev, before, args.rounds, build)
    if args.skip_agent:
        return 0
    print(flush=True)
    return subprocess.run([sys.executable, os.path.join(HERE, "agent", "bench.py"), "--compare",
                           args.agent_rev or args.rev, "--repeat", str(args.rounds)]
                          + args.agent_options).returncode


if __name__ == "__main__":
    sys.exit(main())
