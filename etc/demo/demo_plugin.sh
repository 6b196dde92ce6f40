#!/bin/sh
# Demo plugin: prints the number of scheduling entities (threads) on the host
# and how many of them are runnable, from the fourth field of /proc/loadavg
# ("running/total"), as a JSON array of samples. The agent adds the metric
# name, endpoint, time and frequency.
read -r _ _ _ entities _ < /proc/loadavg
running=${entities%/*}
total=${entities#*/}
printf '[{"Value": %d, "Tags": "state=all"}, {"Value": %d, "Tags": "state=running"}]\n' "$total" "$running"
