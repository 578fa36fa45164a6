#!/usr/bin/python3
"""What the fleet run sees at the broker, and the figures made from it.

  fleet_watch.py watch LOG PORT...   record every initial report, heartbeat and
                                     command result report, one line each:
                                     "<unix time> init|heart|result <sn> <taskId>"
                                     (reconnects over the ports given, in turn)
  fleet_watch.py count LOG KIND [FROM [TO]]   distinct serials (init, result) or
                                     lines (heart) of KIND in [FROM, TO)
  fleet_watch.py dups LOG TASKID     result reports of TASKID beyond one per serial
  fleet_watch.py answered LOG TASKID  serials with a result report of TASKID
  fleet_watch.py procs NAME...       of the processes with these names: CPU ticks
                                     (user+system), PSS kB, threads, processes,
                                     one pass over /proc
  fleet_watch.py last LOG KIND [TASKID]   time of the last line of KIND (and task)
  fleet_watch.py latency FILE        p50 p99 max of the "seconds" of agentctl's
                                     --json result lines
  fleet_watch.py peak FROM_MS        the most connections (TLS, connected_at on
                                     stdin, in ms) opened in one second from FROM_MS
"""
import json
import sys
import time

QUEUE = "fleet.watch"


def watch(log, ports):
    import pika

    out = open(log, "a", buffering=1)
    n = 0
    while True:
        port = ports[n % len(ports)]
        n += 1
        try:
            params = pika.ConnectionParameters(
                "127.0.0.1", int(port), heartbeat=10, blocked_connection_timeout=10,
                connection_attempts=1, socket_timeout=2,
                client_properties={"connection_name": "fleet-watch"})
            conn = pika.BlockingConnection(params)
            ch = conn.channel()
            ch.exchange_declare("agent", "topic", durable=True)
            ch.exchange_declare("agent.heart.exchange", "topic", durable=True)
            # Durable: results that arrive while the watcher reconnects wait for it.
            ch.queue_declare(QUEUE, durable=True)
            ch.queue_bind(QUEUE, "agent", "agent.report.init")
            ch.queue_bind(QUEUE, "agent", "*.agent.publish.command.report")
            ch.queue_bind(QUEUE, "agent", "agent.heart")
            ch.queue_bind(QUEUE, "agent.heart.exchange", "#")

            def seen(_ch, method, _props, body):
                kind = "heart"
                key = method.routing_key
                if key == "agent.report.init":
                    kind = "init"
                elif key.endswith(".agent.publish.command.report"):
                    kind = "result"
                # A heartbeat's body is the bare serial; reports are JSON.
                sn, task = body.decode(errors="replace").strip() or "-", "-"
                try:
                    o = json.loads(body)
                    if isinstance(o, dict):
                        sn = str(o.get("Sn") or o.get("sn") or "-")
                        task = str(o.get("taskId") or "-")
                except ValueError:
                    pass
                sn = sn.split()[0] if sn.split() else "-"
                out.write("%.3f %s %s %s\n" % (time.time(), kind, sn, task))

            ch.basic_consume(QUEUE, seen, auto_ack=True)
            ch.start_consuming()
        except Exception:  # the broker went away: try again, next node first
            time.sleep(0.5)


def lines(log):
    with open(log) as f:
        for line in f:
            p = line.split()
            if len(p) == 4:
                yield float(p[0]), p[1], p[2], p[3]


def procs(names):
    import os

    ticks = pss = threads = n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                st = f.read()
            if st[st.index("(") + 1:st.rindex(")")] not in names:
                continue
            f = st[st.rindex(")") + 2:].split()
            # utime and stime are fields 14 and 15; f starts at field 3.
            ticks += int(f[11]) + int(f[12])
            threads += int(f[17])
            with open("/proc/%s/smaps_rollup" % pid) as r:
                pss += next((int(l.split()[1]) for l in r if l.startswith("Pss:")), 0)
            n += 1
        except (OSError, ValueError):  # ended meanwhile
            continue
    return ticks, pss, threads, n


def main(argv):
    cmd = argv[1]
    if cmd == "watch":
        watch(argv[2], argv[3:])
    elif cmd == "count":
        kind = argv[3]
        lo = float(argv[4]) if len(argv) > 4 else 0
        hi = float(argv[5]) if len(argv) > 5 else float("inf")
        hits = [(sn, task) for t, k, sn, task in lines(argv[2]) if k == kind and lo <= t < hi]
        print(len(hits) if kind == "heart" else len({sn for sn, _ in hits}))
    elif cmd == "dups":
        seen = {}
        for _, k, sn, task in lines(argv[2]):
            if k == "result" and task == argv[3]:
                seen[sn] = seen.get(sn, 0) + 1
        print(sum(c - 1 for c in seen.values()))
    elif cmd == "answered":
        print(len({sn for _, k, sn, task in lines(argv[2]) if k == "result" and task == argv[3]}))
    elif cmd == "procs":
        print("%d %d %d %d" % procs(set(argv[2:])))
    elif cmd == "last":
        ts = [t for t, k, _, task in lines(argv[2])
              if k == argv[3] and (len(argv) < 5 or task == argv[4])]
        print("%.3f" % max(ts) if ts else "0")
    elif cmd == "latency":
        s = []
        with open(argv[2]) as f:
            for line in f:
                try:
                    o = json.loads(line)
                except ValueError:
                    continue
                if isinstance(o, dict) and "seconds" in o:
                    s.append(float(o["seconds"]))
        s.sort()
        at = lambda q: s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))] if s else 0
        print("%d %.3f %.3f %.3f" % (len(s), at(0.5), at(0.99), s[-1] if s else 0))
    elif cmd == "peak":
        lo = int(argv[2])
        per = {}
        for line in sys.stdin:
            p = line.split()
            if len(p) == 2 and p[0] == "true" and p[1].isdigit() and int(p[1]) >= lo:
                sec = int(p[1]) // 1000
                per[sec] = per.get(sec, 0) + 1
        print(max(per.values()) if per else 0)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
