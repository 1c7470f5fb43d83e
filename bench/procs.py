"""The process tree and CPU time of running programs, read from /proc, for the benchmarks."""

import os

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (which may hold blanks); the parent
    is [1], user and system time [11] and [12]. OSError when the process is gone."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def fields_cpu_seconds(fields):
    return (int(fields[11]) + int(fields[12])) / TICK


def cpu_seconds(pid):
    return fields_cpu_seconds(stat_fields(pid))


def descendants(pid):
    """`pid` and every process below it, parents before their children."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found
