#!/usr/bin/python3
"""Runs a command and prints its wall time and the CPU time (user + system,
all threads) it used, both in nanoseconds: "WALL CPU".

    timed_run.py STDOUT_FILE COMMAND [ARG...]

The command's standard output goes to STDOUT_FILE; its standard error is
this script's. Exits with the command's status.
"""
import resource
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(sys.argv[1], "wb") as out:
        t0 = time.perf_counter_ns()
        status = subprocess.call(sys.argv[2:], stdout=out)
        t1 = time.perf_counter_ns()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(t1 - t0, int(cpu * 1e9))
    sys.exit(status)


if __name__ == "__main__":
    main()
