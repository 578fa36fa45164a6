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
                                     (user+system, with the children they reaped),
                                     PSS kB, threads, processes,
                                     one pass over /proc
  fleet_watch.py last LOG KIND [TASKID]   time of the last line of KIND (and task)
  fleet_watch.py latency FILE        p50 p99 max of the "seconds" of agentctl's
                                     --json result lines
  fleet_watch.py peak FROM_MS        the most connections (TLS, connected_at on
                                     stdin, in ms) opened in one second from FROM_MS
  fleet_watch.py consuming PORT SERIALS   how many of the boxes named (one
                                     serial a line) have a consumer on their task
                                     queue: one connection, a passive declare each
  fleet_watch.py console URL boxes LOG   as agent-console sees the boxes: how many
                                     are online, and the most seconds between a
                                     box's initial report at the broker and its
                                     first sight in the console (-1: some unseen)
  fleet_watch.py console URL task TASKID   the console's summary of a task:
                                     ok failed noAnswer and outcomes kept (0s
                                     when it does not know the task)
  fleet_watch.py console URL lag     the console's intake lag in seconds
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
            # utime, stime, cutime and cstime are fields 14 to 17 (f starts at
            # field 3): what a process spends includes the children it reaped,
            # such as a box's task scripts and its start-up docker check.
            ticks += int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])
            threads += int(f[17])
            with open("/proc/%s/smaps_rollup" % pid) as r:
                pss += next((int(l.split()[1]) for l in r if l.startswith("Pss:")), 0)
            n += 1
        except (OSError, ValueError):  # ended meanwhile
            continue
    return ticks, pss, threads, n


def consuming(port, serials):
    import pika

    # Far cheaper than a management tool's new VM every second: one passive
    # declare a box over one connection.
    params = pika.ConnectionParameters("127.0.0.1", int(port), connection_attempts=1,
                                       socket_timeout=2, blocked_connection_timeout=10)
    try:
        conn = pika.BlockingConnection(params)
    except pika.exceptions.AMQPError:
        return 0
    n, ch = 0, None
    try:
        with open(serials) as f:
            for sn in (l.strip() for l in f):
                if not sn:
                    continue
                if ch is None or not ch.is_open:
                    ch = conn.channel()
                try:
                    q = ch.queue_declare(sn + ".agent.publish.system", passive=True)
                    n += 1 if q.method.consumer_count > 0 else 0
                except pika.exceptions.ChannelClosedByBroker:  # no such queue yet
                    ch = None
        conn.close()
    except pika.exceptions.AMQPError:
        pass
    return n


def console(url, what, arg):
    import calendar
    import urllib.error
    import urllib.request

    def get(path):
        try:
            with urllib.request.urlopen(url.rstrip("/") + path, timeout=10) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    if what == "lag":
        return "%.3f" % get("/api/stats")["intake"]["lagSeconds"]
    if what == "task":
        t = get("/api/tasks/" + urllib.request.quote(arg, safe=""))
        if t is None:
            return "0 0 0 0"
        s = t["summary"]
        return "%d %d %d %d" % (s["ok"], s["failed"], s["noAnswer"], len(t["results"]))
    # boxes: the first sight of each box beside its first initial report.
    inits = {}
    for t, k, sn, _ in lines(arg):
        if k == "init":
            inits.setdefault(sn, t)
    seen, online, offset = {}, 0, 0
    while True:
        page = get("/api/boxes?limit=1000&offset=%d" % offset)
        for b in page["boxes"]:
            if not b["firstSeen"]:
                continue
            seen[b["sn"]] = calendar.timegm(time.strptime(b["firstSeen"], "%Y-%m-%dT%H:%M:%SZ"))
            online += 1 if b["online"] else 0
        offset += len(page["boxes"])
        if not page["boxes"] or offset >= page["total"]:
            break
    # Whole seconds in the console: a box first seen in the second of its report is 0 late.
    late = [max(0.0, seen[sn] - int(t)) for sn, t in inits.items() if sn in seen]
    unseen = any(sn not in seen for sn in inits)
    return "%d %.0f" % (online, -1 if unseen or not late else max(late))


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
    elif cmd == "consuming":
        print(consuming(argv[2], argv[3]))
    elif cmd == "console":
        print(console(argv[2], argv[3], argv[4] if len(argv) > 4 else ""))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
