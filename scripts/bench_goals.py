#!/usr/bin/python3
"""The goal table of a bench run: reads the JSON results of scripts/bench.sh (one file per
bench program in the folder given) and prints each ratio, its goal, and whether it is met.
A row whose benchmarks did not run (filtered out, skipped with an error) says so."""
import json
import os
import re
import sys

# (label, bench program, row, anchor row, measure, goal operator, goal)
# measure "time": row time / anchor time; "rate": row items/s / anchor items/s.
GOALS = [
    ("VLFPEnumerateDevices through the host, tracing off", "bench_rpc",
     "HostEnumerate/tracing:0/manual_time", "Bare/bytes:128/pinned:0", "time", "<=", 1.3),
    ("VLFPEnumerateDevices through the host, tracing on", "bench_rpc",
     "HostEnumerate/tracing:1/manual_time", "Bare/bytes:128/pinned:0", "time", "<=", 1.8),
    ("VLFPGetPolicySettingsEx of 16 names, against a prepared reply", "bench_rpc",
     "HostPolicy16/manual_time", "PreparedPolicy16/manual_time", "time", "<=", 2.0),
    ("VLFPTokenIsEnrolled of the fingerprint token through the host", "bench_rpc",
     "HostTokenIsEnrolled/manual_time", "Bare/bytes:128/pinned:0", "time", "<=", 3.0),
    ("one event through the event-log client", "bench_eventlog",
     "BM_EventLog", "BM_BareSocket", "time", "<=", 3.0),
    ("client API calls/s, 8 client processes", "bench_rpc",
     "HostThroughput/clients:8/real_time", "BareThroughput/clients:8/real_time", "rate", ">=", 0.8),
    ("callback status-group round trip", "bench_callback",
     "BM_ProxyRoundTripStatus/real_time", "BM_BareRoundTrip/real_time", "time", "<=", 1.3),
    ("callback pool-group round trip", "bench_callback",
     "BM_ProxyRoundTripPool/real_time", "BM_BareRoundTrip/real_time", "time", "<=", 1.5),
    ("trace record, tracing on", "bench_trace",
     "BM_ScopeTracingOn", "BM_RawWriteOfSameRecords", "time", "<=", 1.2),
    ("cached 64-byte card data read through the card engine", "bench_cardrpc",
     "CardGetData", "Bare/bytes:64", "time", "<=", 2.0),
    ("VLSCGetCardInfo through the smart-card library against the raw stub call", "bench_cardrpc",
     "CardInfo/library:1", "CardInfo/library:0", "time", "<=", 1.2),
    ("GetCardID through the PC/SC access classes", "bench_pcsc",
     "BM_GetCardID", "BM_BareTransmit", "time", "<=", 1.1),
    ("RDP channel ping through the relay and the engine, against the bare FreeRDP channel",
     "bench_vlchnl_rdp", "BM_FreeRdpRelayEngine/iterations:3/manual_time",
     "BM_FreeRdpBareChannel/iterations:3/manual_time", "time", "<=", 1.5),
    ("WBF touch to event 9 (virtual image device), vs vlsdkdev", "bench_wbfdev",
     "BM_WbfTouch/real_time", "BM_SdkTouch/real_time", "rate", ">=", 1 / 3),
    ("a post to the agent's window through the Qt queue pump", "bench_vltray",
     "BM_PumpPost", "BM_BarePostGet", "time", "<=", 2.0),
    ("CPU time of the ready agent over 10 s idle", "bench_vltray",
     "BM_AgentIdle/manual_time", "BM_IdleWall/manual_time", "time", "<=", 0.001),
    ("multiplexor routing, warm (median)", "bench_devmanager",
     "BM_RoutedWarm/real_time_median", "BM_BareDelivery/real_time_median", "time", None, None),
]


def load(folder):
    rows = {}
    for name in os.listdir(folder):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(folder, name)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        prog = name[:-5]
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            # Run settings are not part of a row's name here.
            name_ = re.sub(r"/(iterations|repeats|min_warmup_time|min_time):[^/]+", "", b["name"])
            rows[(prog, name_)] = b
    return rows


def main():
    rows = load(sys.argv[1])
    print()
    print("%-52s %9s %8s  %s" % ("Goal", "ratio", "goal", "met"))
    for label, prog, row, anchor, measure, op, goal in GOALS:
        a, b = rows.get((prog, row)), rows.get((prog, anchor))
        if not a or not b:
            print("%-52s %9s %8s  %s" % (label, "-", "", "not run"))
            continue
        if measure == "rate":
            ratio = a.get("items_per_second", 0) / max(b.get("items_per_second", 0), 1e-12)
        else:
            ratio = a["real_time"] / max(b["real_time"], 1e-12)
        if op is None:
            print("%-52s %8.2fx %8s  %s" % (label, ratio, "", "(no goal)"))
            continue
        met = ratio <= goal if op == "<=" else ratio >= goal
        print("%-52s %8.2fx %2s %4.1fx  %s" % (label, ratio, op, goal, "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
