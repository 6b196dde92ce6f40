#!/usr/bin/env python3
"""Writes the agent's link order from two callgrind dumps (bench/perf/link_order.sh).

   link_order.py STARTUP_DUMP RUNNING_DUMP > cmake/agent.link-order

Takes the functions of the agent's own binary that ran in each dump (callgrind's
--demangle=no names, which are the symbols the linker sees) and prints those of the running
dump first, then those that only start-up ran, one symbol a line, each once.
"""
import re
import sys

ENTRY = re.compile(r"^(c?)(ob|fn)=(?:\((\d+)\))?\s*(.*)$")


def functions_of_agent(path):
    """The names of the agent binary's functions that ran, in the dump's order."""
    objects, names, found = {}, {}, {}
    current_object = called_object = None
    for line in open(path, errors="replace"):
        match = ENTRY.match(line.rstrip("\n"))
        if not match:
            continue
        called, kind, number, name = match.groups()
        table = objects if kind == "ob" else names
        if number and name:
            table[number] = name
        value = table.get(number, name) if number else name
        if kind == "ob":
            if called:
                called_object = value
            else:
                current_object, called_object = value, None
            continue
        owner = (called_object or current_object) if called else current_object
        if called:
            called_object = None
        if owner and owner.endswith("/bin/agent"):
            symbol = re.sub(r"'\d+$", "", value)  # callgrind's mark of a recursion level
            if symbol.startswith("_") or re.match(r"^[A-Za-z]\w*$", symbol):
                found.setdefault(symbol, None)
    return list(found)


def main():
    startup, running = (functions_of_agent(path) for path in sys.argv[1:3])
    kept = set(running)
    print("# The agent's functions in the order lld lays them out (--symbol-ordering-file):")
    print("# those it keeps running, then those only start-up runs. Written by")
    print("# bench/perf/link_order.sh from a callgrind profile; do not edit by hand.")
    for symbol in running + [s for s in startup if s not in kept]:
        print(symbol)


main()
