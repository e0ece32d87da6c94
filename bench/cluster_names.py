"""Named actors across gossip nodes in separate processes, as a user sees them.

Starts a cluster of Python nodes (default gossip timings), each in a process of
its own that watches its own view of the names every 50 ms and reports every
change with the time it saw it. Then runs these cases and tells how long each
took to come right everywhere, and what went wrong on the way:

  reregister  a name stopped on its node and spawned there again at once: every
              node must list the new instance, and keep listing it
  stopping    a name spawned again 0.2 s into the stop of its holder, whose
              on_stop takes a second, by code that does not wait for the stop
              (a task of its own, or wait_for giving up after 0.2 s): every
              node must list and resolve the new instance, and keep doing so
  removals    a name spawned, listed everywhere, stopped: how long until no node
              lists it, and whether any node shows it again
  paused      a node paused while a name is stopped elsewhere: how long after
              it resumes until it lists the name no more
  late        a node that joins after 100 names were stopped must list none
  churn_paused  a node paused while another spawns --churn names and stops half
              of them: after it resumes, whether it lists any stopped name,
              and how long until it lists every live one
  restarts    a name stopped and spawned again --restarts times in a row: which
              dead instances each other node shows after the last spawn, and
              after it has listed the last instance
  shutdown    a node with many names (and anonymous actors) shuts down: how
              long until no other node lists any of them; then a node on the
              same address with the same names, which every node must list
              as the new node's

Run it with the interpreter of the build to measure, e.g.

  taskset -c 0,1 .venv/bin/python bench/cluster_names.py --busy 30

(--busy starts that many busy loops on the cores the script is pinned to, and
stops them at the end). With --other-python, the nodes --other-nodes names run
with another build's interpreter, for a cluster of two versions. Figures are
printed as they come, and the whole record is written as JSON with --json.
"""

import argparse
import asyncio
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

# --- the node ---------------------------------------------------------------------------------------------------


class Echo:
    def receive(self, msg):
        return msg


class SlowStop:
    """Answers with its own actor id; its on_stop takes a second."""

    def on_start(self, actor_id):
        self.actor_id = str(actor_id.id)

    def receive(self, msg):
        return self.actor_id

    async def on_stop(self):
        await asyncio.sleep(1)


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def node_main(addr, seeds):
    from korvane import ActorSystem, SystemConfig

    loop = asyncio.get_running_loop()
    config = SystemConfig.with_addr(addr)
    if seeds:
        config = config.with_seeds(seeds)
    system = await ActorSystem.create(config, loop)
    out({"addr": system.addr, "node_id": str(system.node_id.id)})
    watched = []
    watcher = None
    keep = []  # references to anonymous actors

    async def watch(names, interval, names_only):
        """Reports the node's view of the names whenever it changes: each name's instances, or (lighter for many
        names) only which names are listed, as changes."""
        last = None
        wanted = set(names)
        while True:
            try:
                records = await system.all_named_actors()
            except Exception as e:  # noqa: BLE001 - a node that stops says so
                out({"ev": "error", "t": time.monotonic(), "error": str(e)})
                return
            view = {}
            for record in records:
                # A bare name is spawned under "actors/".
                name = record["path"].removeprefix("actors/")
                if name not in wanted:
                    continue
                ids = {d["node_id"]: d.get("actor_id") for d in record.get("detailed_instances", [])}
                view[name] = sorted([n, ids.get(n)] for n in record["instances"])
            if names_only:
                listed, before = {name for name, instances in view.items() if instances}, last or set()
                if listed != before:
                    out({"ev": "names", "t": time.monotonic(), "add": sorted(listed - before),
                         "del": sorted(before - listed)})
                    last = listed
            elif view != last:
                out({"ev": "view", "t": time.monotonic(), "view": view})
                last = view
            await asyncio.sleep(interval)

    reader = asyncio.StreamReader(limit=1 << 26)  # commands name many thousands of actors
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        op = cmd["op"]
        reply = {"re": op}
        began = time.monotonic()
        if op == "spawn":
            ids = {}
            for name in cmd["names"]:
                ref = await system.spawn(Echo(), name=name)
                ids[name] = str(ref.actor_id.id)
            reply["ids"] = ids
        elif op == "spawn_anon":
            for _ in range(cmd["count"]):
                keep.append(await system.spawn(Echo()))
        elif op == "stop":
            for name in cmd["names"]:
                await system.stop(name)
        elif op == "stop_spawn":
            name = cmd["name"]
            await system.stop(name)
            stopped = time.monotonic()
            ref = await system.spawn(Echo(), name=name)
            reply["stopped"] = stopped
            reply["id"] = str(ref.actor_id.id)
        elif op == "spawn_slow":
            ref = await system.spawn(SlowStop(), name=cmd["name"])
            reply["id"] = str(ref.actor_id.id)
        elif op == "spawn_while_stopping":
            # The stop is not awaited before the spawn: a task of its own, or
            # a wait_for that gives up.
            name = cmd["name"]
            if cmd["mode"] == "wait_for":
                try:
                    await asyncio.wait_for(system.stop(name), cmd["after"])
                except asyncio.TimeoutError:
                    pass
            else:
                keep.append(asyncio.ensure_future(system.stop(name)))
                await asyncio.sleep(cmd["after"])
            ref = await system.spawn(SlowStop(), name=name)
            reply["id"] = str(ref.actor_id.id)
        elif op == "resolve":
            try:
                ref = await system.resolve_named(cmd["name"])
                answer = await ref.ask("id")
                if not isinstance(answer, str):  # a remote reply comes as a Message
                    import pickle

                    answer = pickle.loads(answer.payload)
                reply["id"] = answer
            except Exception as e:  # noqa: BLE001 - what the node says goes in the record
                reply["error"] = str(e)
        elif op == "restart":
            name = cmd["name"]
            ids = []
            for _ in range(cmd["count"]):
                await system.stop(name)
                ref = await system.spawn(Echo(), name=name)
                ids.append(str(ref.actor_id.id))
            reply["ids"] = ids
        elif op in ("watch", "watch_names"):
            if watcher:
                watcher.cancel()
            watched = cmd["names"]
            watcher = asyncio.ensure_future(watch(watched, cmd.get("interval", 0.05), op == "watch_names"))
        elif op == "unwatch":
            if watcher:
                watcher.cancel()
                watcher = None
        elif op == "members":
            reply["members"] = await system.members()
        elif op == "shutdown":
            if watcher:
                watcher.cancel()
                watcher = None
            await system.shutdown()
        elif op == "exit":
            out(reply)
            break
        reply["began"] = began
        reply["ended"] = time.monotonic()
        out(reply)
    os._exit(0)


# --- the controller ---------------------------------------------------------------------------------------------


class NodeProc:
    def __init__(self, python, cores, addr="127.0.0.1:0", seeds=()):
        args = [python, os.path.abspath(__file__), "--node", addr, *seeds]
        if cores:
            args = ["taskset", "-c", cores, *args]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        self.views = []  # (t, view)
        self.name_changes = []  # (t, names added, names gone), from watch_names
        self.lock = threading.Lock()
        hello = json.loads(self.proc.stdout.readline())
        self.addr, self.node_id = hello["addr"], hello["node_id"]
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if msg.get("ev") == "view":
                with self.lock:
                    self.views.append((msg["t"], msg["view"]))
            elif msg.get("ev") == "names":
                with self.lock:
                    self.name_changes.append((msg["t"], set(msg["add"]), set(msg["del"])))
            elif msg.get("ev") == "error":
                pass
            else:
                self.replies.put(msg)

    def call(self, op, timeout=600, **kw):
        self.proc.stdin.write(json.dumps({"op": op, **kw}) + "\n")
        self.proc.stdin.flush()
        return self.replies.get(timeout=timeout)

    def view(self):
        with self.lock:
            return self.views[-1][1] if self.views else {}

    def history(self, since=0.0):
        """The views seen from `since` on, the one shown at `since` first."""
        with self.lock:
            before = [(since, v) for t, v in self.views if t < since][-1:]
            return before + [(t, v) for t, v in self.views if t >= since]

    def listed_names(self):
        """The names listed now, and every change so far."""
        with self.lock:
            changes = list(self.name_changes)
        listed = set()
        for _, added, gone in changes:
            listed = (listed | added) - gone
        return listed, changes

    def clear_history(self):
        with self.lock:
            self.views = self.views[-1:]

    def signal(self, sig):
        self.proc.send_signal(sig)

    def close(self):
        try:
            self.call("exit", timeout=30)
        except Exception:  # noqa: BLE001
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_until(condition, limit, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def first_time(history, test):
    """When the node's view first passed the test and kept passing to the end:
    (time, times it passed and failed again before)."""
    settled = None
    flaps = 0
    was = None
    for t, view in history:
        ok = test(view)
        if ok and not was:
            settled = t
        if was and not ok:
            flaps += 1
            settled = None
        was = ok
    return settled, flaps


class Run:
    def __init__(self, args):
        self.args = args
        self.nodes = []
        self.record = {}

    def log(self, text):
        print(text, flush=True)

    def start_node(self, addr="127.0.0.1:0", seeds=None):
        if seeds is None:
            seeds = [self.nodes[0].addr] if self.nodes else []
        python = self.args.python
        if self.args.other_python and len(self.nodes) in self.args.other_nodes:
            python = self.args.other_python
        return NodeProc(python, self.args.cores, addr, seeds)

    def others(self, node):
        return [n for n in self.nodes if n is not node]

    def watch(self, names, nodes=None):
        for n in nodes or self.nodes:
            n.call("watch", names=names)

    def unwatch(self, nodes=None):
        for n in nodes or self.nodes:
            n.call("unwatch")

    def settle_times(self, nodes, test, since, limit):
        """Waits until every node's view passes the test (at most `limit` s);
        per node the time after `since` it settled, or None."""
        wait_until(lambda: all(test(n.view()) for n in nodes), limit)
        times = []
        flaps = 0
        for n in nodes:
            settled, f = first_time(n.history(since), test)
            flaps += f
            times.append(None if settled is None else round(max(settled - since, 0.0), 3))
        return times, flaps

    def shown_again(self, nodes, test, since):
        """Nodes whose view failed the test at some point after `since`, having passed it."""
        count = 0
        for n in nodes:
            was_ok = False
            for _, view in n.history(since):
                ok = test(view)
                if was_ok and not ok:
                    count += 1
                    break
                was_ok = was_ok or ok
        return count

    # --- cases

    def reregister(self):
        rounds = []
        host = self.nodes[1]
        name = "q_0"
        self.watch([name])
        for r in range(self.args.rounds):
            ids = host.call("spawn", names=[name])["ids"]
            old = ids[name]
            listed_old = lambda v: v.get(name) == [[host.node_id, old]]  # noqa: E731
            if not wait_until(lambda: all(listed_old(n.view()) for n in self.nodes), 60):
                self.log(f"  round {r + 1}: the first instance was not listed everywhere within 60 s")
            for n in self.nodes:
                n.clear_history()
            reply = host.call("stop_spawn", name=name)
            new = reply["id"]
            since = reply["began"]
            right = lambda v: v.get(name) == [[host.node_id, new]]  # noqa: E731
            times, flaps = self.settle_times(self.nodes, right, since, self.args.limit)
            # Kept: every node still right after a further while.
            time.sleep(self.args.keep)
            kept = sum(1 for n in self.nodes if right(n.view()))
            lost = self.shown_again(self.nodes, right, since)
            ok = [t for t in times if t is not None]
            row = {
                "round": r + 1,
                "right_within_limit": len(ok),
                "slowest": max(ok) if len(ok) == len(times) else None,
                "times": times,
                "flaps_before_settling": flaps,
                "kept_at_end": kept,
                "lost_after_right": lost,
                "stop_spawn_s": round(reply["ended"] - reply["began"], 3),
            }
            rounds.append(row)
            self.log(f"  round {r + 1}: right on {len(ok)}/{len(times)} within {self.args.limit} s, slowest "
                     f"{row['slowest']} s, flaps {flaps}, kept {kept}/{len(self.nodes)} after {self.args.keep} s more, "
                     f"lost after right {lost}")
            host.call("stop", names=[name])
            wait_until(lambda: all(name not in n.view() for n in self.nodes), 60)
        self.unwatch()
        self.record["reregister"] = rounds

    def stopping(self):
        rows = []
        host = self.nodes[1]
        name = "w_0"
        self.watch([name])
        for r in range(self.args.rounds):
            mode = "wait_for" if r % 2 else "task"
            old = host.call("spawn_slow", name=name)["id"]
            listed_old = lambda v: v.get(name) == [[host.node_id, old]]  # noqa: E731
            if not wait_until(lambda: all(listed_old(n.view()) for n in self.nodes), 60):
                self.log(f"  round {r + 1}: the first instance was not listed everywhere within 60 s")
            for n in self.nodes:
                n.clear_history()
            reply = host.call("spawn_while_stopping", name=name, mode=mode, after=0.2)
            new = reply["id"]
            since = reply["ended"]
            right = lambda v: v.get(name) == [[host.node_id, new]]  # noqa: E731
            times, flaps = self.settle_times(self.nodes, right, since, self.args.limit)
            # The old actor's clean-up comes a second after its stop began.
            time.sleep(max(self.args.keep, 2.0))
            kept = sum(1 for n in self.nodes if right(n.view()))
            lost = self.shown_again(self.nodes, right, since)
            resolved = [n.call("resolve", name=name) for n in self.nodes]
            resolved_new = sum(1 for x in resolved if x.get("id") == new)
            errors = sorted({x["error"][-120:] for x in resolved if "error" in x})
            ok = [t for t in times if t is not None]
            row = {"round": r + 1, "mode": mode, "right_within_limit": len(ok),
                   "slowest": max(ok) if len(ok) == len(times) else None, "times": times,
                   "flaps_before_settling": flaps, "kept_at_end": kept, "lost_after_right": lost,
                   "resolved_new": resolved_new, "errors": errors}
            rows.append(row)
            self.log(f"  round {r + 1} ({mode}): right on {len(ok)}/{len(times)} within {self.args.limit} s, "
                     f"slowest {row['slowest']} s, kept {kept}/{len(self.nodes)}, lost after right {lost}, "
                     f"resolved to the new actor on {resolved_new}/{len(self.nodes)}"
                     + (f", errors {errors}" if errors else ""))
            host.call("stop", names=[name])
            wait_until(lambda: all(name not in n.view() for n in self.nodes), 60)
        self.unwatch()
        self.record["stopping"] = rows

    def removals(self):
        rows = []
        self.watch([f"r_{i}" for i in range(self.args.removals)])
        for i in range(self.args.removals):
            name = f"r_{i}"
            host = self.nodes[1 + i % (len(self.nodes) - 1)]
            host.call("spawn", names=[name])
            if not wait_until(lambda: all(name in n.view() for n in self.nodes), 60):
                self.log(f"  {name}: not listed everywhere within 60 s")
            reply = host.call("stop", names=[name])
            since = reply["began"]
            gone = lambda v: name not in v  # noqa: E731
            times, flaps = self.settle_times(self.nodes, gone, since, self.args.limit)
            time.sleep(self.args.watch_after)
            again = self.shown_again(self.nodes, gone, since)
            ok = [t for t in times if t is not None]
            rows.append({"name": name, "cleared": len(ok), "slowest": max(ok) if len(ok) == len(times) else None,
                         "flaps": flaps, "shown_again": again, "stop_s": round(reply["ended"] - reply["began"], 3)})
        self.unwatch()
        cleared = sum(1 for r in rows if r["slowest"] is not None and r["shown_again"] == 0)
        slowest = max((r["slowest"] for r in rows if r["slowest"] is not None), default=None)
        self.log(f"  {cleared}/{len(rows)} cleared everywhere within {self.args.limit} s and not shown again; "
                 f"slowest {slowest} s; flaps {sum(r['flaps'] for r in rows)}; "
                 f"stop at most {max(r['stop_s'] for r in rows)} s")
        self.record["removals"] = rows

    def paused(self):
        rows = []
        for i in range(self.args.paused):
            name = f"p_{i}"
            host, sleeper = self.nodes[2], self.nodes[3]
            self.watch([name])
            host.call("spawn", names=[name])
            wait_until(lambda: all(name in n.view() for n in self.nodes), 60)
            sleeper.signal(signal.SIGSTOP)
            reply = host.call("stop", names=[name])
            awake = [n for n in self.nodes if n is not sleeper]
            times, _ = self.settle_times(awake, lambda v: name not in v, reply["began"], self.args.limit)
            time.sleep(self.args.pause)
            sleeper.signal(signal.SIGCONT)
            resumed = time.monotonic()
            t, _ = self.settle_times([sleeper], lambda v: name not in v, resumed, self.args.limit)
            time.sleep(self.args.watch_after)
            again = self.shown_again(self.nodes, lambda v: name not in v, reply["began"])
            ok = [x for x in times if x is not None]
            rows.append({"others_slowest": max(ok) if len(ok) == len(times) else None,
                         "paused_node_after_resume": t[0], "shown_again": again,
                         "stop_s": round(reply["ended"] - reply["began"], 3)})
            self.log(f"  round {i + 1}: the others clear in {rows[-1]['others_slowest']} s; the paused node "
                     f"{t[0]} s after it resumed; shown again on {again}; stop took {rows[-1]['stop_s']} s")
            self.unwatch()
        self.record["paused"] = rows

    def churn_paused(self):
        count = self.args.churn
        names = [f"c_{i}" for i in range(count)]
        stopped, live = set(names[: count // 2]), set(names[count // 2:])
        host, sleeper = self.nodes[1], self.nodes[3]
        awake = self.others(sleeper)
        sleeper.call("watch_names", names=names)
        for n in awake:
            n.call("watch_names", names=names, interval=1.0)  # seldom: many names, little to spare
        sleeper.signal(signal.SIGSTOP)
        paused = time.monotonic()
        host.call("spawn", names=names, timeout=7200)
        # The stops wait until the others may have taken the paused node as
        # failed (35 s), however quick the spawns were.
        time.sleep(max(0.0, self.args.stop_after - (time.monotonic() - paused)))
        host.call("stop", names=sorted(stopped), timeout=7200)
        if self.args.settle_before_resume:
            # The others first list the live names alone, so that the resumed
            # node hears of no stopped name still on its way to them.
            wait_until(lambda: all(n.listed_names()[0] == live for n in awake), self.args.churn_limit, step=0.5)
        sleeper.signal(signal.SIGCONT)
        resumed = time.monotonic()
        # When the resumed node sees every other node alive again.
        members_back = None
        while members_back is None and time.monotonic() - resumed < self.args.churn_limit:
            members = sleeper.call("members")["members"]
            if sum(m["status"] == "Alive" for m in members) == len(self.nodes):
                members_back = round(time.monotonic() - resumed, 3)
            else:
                time.sleep(0.5)
        wait_until(lambda: sleeper.listed_names()[0] == live, self.args.churn_limit, step=0.5)
        wait_until(lambda: all(n.listed_names()[0] == live for n in awake), self.args.churn_limit, step=0.5)
        time.sleep(self.args.watch_after)
        for n in self.nodes:
            n.call("unwatch")
        # When the others came to list the live names alone, for good: before
        # the resumption (negative) or after it.
        others_right = None
        for n in awake:
            listed, right_since = set(), None
            for t, added, gone in n.listed_names()[1]:
                listed = (listed | added) - gone
                right_since = (right_since or t) if listed == live else None
            if right_since is not None:
                others_right = max(others_right or -1e9, round(right_since - resumed, 1))
        # Replayed from the start: what the node listed from its resumption on.
        listed = set()
        all_live = None
        shown = set()
        most_at_once = 0
        last_shown = None
        progress = {}  # live names listed by each 5 s after the resumption
        for t, added, gone in sleeper.listed_names()[1]:
            listed = (listed | added) - gone
            if t < resumed:
                continue
            progress[5 * (int(t - resumed) // 5 + 1)] = len(listed & live)
            now_stopped = listed & stopped
            if now_stopped:
                shown |= now_stopped
                most_at_once = max(most_at_once, len(now_stopped))
                last_shown = round(t - resumed, 3)
            if all_live is None and live <= listed:
                all_live = round(t - resumed, 3)
        row = {"names": count, "stopped": len(stopped), "pause_s": round(resumed - paused, 1),
               "others_right_after_s": others_right,
               "all_live_listed_after_s": all_live, "stopped_listed": len(shown), "stopped_most_at_once": most_at_once,
               "stopped_last_listed_after_s": last_shown, "right_at_end": listed == live,
               "members_alive_after_s": members_back, "live_listed_by": progress}
        self.log(f"  paused {row['pause_s']} s for {count} spawns and {len(stopped)} stops; after it resumed it listed "
                 f"every live name at {all_live} s, {len(shown)} stopped names (at most {most_at_once} at once, the "
                 f"last at {last_shown} s); right at the end: {row['right_at_end']}; it saw every node alive at "
                 f"{members_back} s; live names listed by each 5 s: {progress}; the others listed the live names "
                 f"alone from {others_right} s on")
        self.record["churn_paused"] = row
        host.call("stop", names=sorted(live), timeout=7200)

    def restarts(self):
        host = self.nodes[1]
        others = self.others(host)
        name = "z_0"
        self.watch([name])
        first = host.call("spawn", names=[name])["ids"][name]
        wait_until(lambda: all(n.view().get(name) == [[host.node_id, first]] for n in self.nodes), 60)
        for n in self.nodes:
            n.clear_history()
        reply = host.call("restart", name=name, count=self.args.restarts)
        last = reply["ids"][-1]
        since = reply["ended"]
        right = lambda v: v.get(name) == [[host.node_id, last]]  # noqa: E731
        times, flaps = self.settle_times(others, right, since, self.args.limit)
        time.sleep(self.args.watch_after)
        rows = []
        for n in others:
            dead_after_spawn, dead_after_right, was_right = set(), set(), False
            for _, view in n.history(since):
                shown = {actor for node, actor in view.get(name, []) if node == host.node_id}
                was_right = was_right or last in shown
                dead_after_spawn |= shown - {last}
                if was_right:
                    dead_after_right |= shown - {last}
            rows.append({"dead_after_last_spawn": len(dead_after_spawn),
                         "dead_after_listing_the_last": len(dead_after_right)})
        ok = [t for t in times if t is not None]
        self.record["restarts"] = {"count": self.args.restarts, "restart_s": round(reply["ended"] - reply["began"], 3),
                                   "times": times, "flaps": flaps, "nodes": rows}
        self.log(f"  {self.args.restarts} restarts in {self.record['restarts']['restart_s']} s; right on "
                 f"{len(ok)}/{len(times)} within {self.args.limit} s of the last spawn, slowest "
                 f"{max(ok) if len(ok) == len(times) else None} s; dead instances shown after the last spawn "
                 f"{[r['dead_after_last_spawn'] for r in rows]}, after listing the last "
                 f"{[r['dead_after_listing_the_last'] for r in rows]}")
        host.call("stop", names=[name])
        wait_until(lambda: all(name not in n.view() for n in self.nodes), 60)
        self.unwatch()

    def late(self):
        names = [f"l_{i}" for i in range(100)]
        host = self.nodes[2]
        self.watch(names)
        host.call("spawn", names=names)
        wait_until(lambda: all(len(n.view()) == 100 for n in self.nodes), 120)
        reply = host.call("stop", names=names)
        # From the last stop's return: stopping the hundred takes a while itself.
        times, _ = self.settle_times(self.nodes, lambda v: not v, reply["ended"], self.args.limit)
        self.unwatch()
        joiner = self.start_node()
        joiner.call("watch", names=names)
        time.sleep(self.args.late_watch)
        listed = set()
        for _, view in joiner.history():
            listed |= set(view)
        joiner.call("unwatch")
        joiner.call("shutdown")
        joiner.close()
        stops = round(reply["ended"] - reply["began"], 3)
        self.record["late"] = {"stops_s": stops, "cleared_after_last_stop": times, "listed_by_joiner": len(listed)}
        self.log(f"  the 100 stops took {stops} s; the others cleared them "
                 f"{max((t for t in times if t is not None), default=None)} s after the last; "
                 f"the late joiner listed {len(listed)} of them in {self.args.late_watch} s")

    def shutdown(self, label, named, anonymous, restart):
        leaving = self.nodes[-1]
        names = [f"{label}_{i}" for i in range(named)]
        host_others = self.others(leaving)
        self.watch(names, host_others)
        leaving.call("spawn", names=names)
        if anonymous:
            leaving.call("spawn_anon", count=anonymous)
        listed_all = lambda v: all(x in v and [i[0] for i in v[x]] == [leaving.node_id] for x in names)  # noqa: E731
        if not wait_until(lambda: all(listed_all(n.view()) for n in host_others), 120):
            self.log("  not every name was listed everywhere within 120 s")
        for n in host_others:
            n.clear_history()
        addr = leaving.addr
        reply = leaving.call("shutdown")
        since = reply["began"]
        took = round(reply["ended"] - reply["began"], 3)
        none_of_it = lambda v: all(leaving.node_id not in [i[0] for i in v.get(x, [])] for x in names)  # noqa: E731
        times, flaps = self.settle_times(host_others, none_of_it, since, self.args.shutdown_limit)
        counts = [sum(1 for x in names if leaving.node_id in [i[0] for i in n.view().get(x, [])]) for n in host_others]
        time.sleep(self.args.watch_after)
        again = self.shown_again(host_others, none_of_it, since)
        ok = [t for t in times if t is not None]
        row = {"named": named, "anonymous": anonymous, "shutdown_s": took, "gone_on": len(ok),
               "slowest": max(ok) if len(ok) == len(times) else None, "times": times,
               "still_listed_at_limit": counts, "shown_again": again}
        self.log(f"  gone from {len(ok)}/{len(times)} nodes within {self.args.shutdown_limit} s, slowest "
                 f"{row['slowest']} s; still listed at the limit: {counts}; shown again on {again}; "
                 f"shutdown took {took} s")
        leaving.close()
        self.nodes.remove(leaving)
        if restart:
            again_node = self.start_node(addr=addr)
            self.nodes.append(again_node)
            spawned = again_node.call("spawn", names=names)
            ids = spawned["ids"]
            right = lambda v: all(v.get(x) == [[again_node.node_id, ids[x]]] for x in names)  # noqa: E731
            # From the last spawn's return: spawning the names takes a while itself.
            began = spawned["ended"]
            rtimes, rflaps = self.settle_times(host_others, right, began, self.args.limit)
            time.sleep(self.args.watch_after)
            lost = self.shown_again(host_others, right, began)
            rok = [t for t in rtimes if t is not None]
            spawn_s = round(spawned["ended"] - spawned["began"], 3)
            row["restart"] = {"spawn_s": spawn_s, "right_on": len(rok),
                              "slowest": max(rok) if len(rok) == len(rtimes) else None, "flaps": rflaps,
                              "lost_after_right": lost}
            self.log(f"  restarted on {addr} with the same names (spawned in {spawn_s} s): right on "
                     f"{len(rok)}/{len(rtimes)} within {self.args.limit} s of the last spawn, slowest "
                     f"{row['restart']['slowest']} s, lost after right on {lost}")
            again_node.call("stop", names=names)
            wait_until(lambda: all(not n.view() for n in host_others), 60)
        else:
            self.nodes.append(self.start_node())
        self.unwatch(host_others)
        self.record.setdefault("shutdown", []).append(row)

    def main(self):
        a = self.args
        for _ in range(a.nodes):
            self.nodes.append(self.start_node())
        if not wait_until(lambda: all(sum(m["status"] == "Alive" for m in n.call("members")["members"]) == a.nodes
                                      for n in self.nodes), 120, step=0.5):
            self.log("the nodes did not all see each other Alive within 120 s")
        self.log(f"{a.nodes} nodes up")
        cases = a.cases.split(",")
        for case in cases:
            self.log(f"{case}:")
            if case == "reregister":
                self.reregister()
            elif case == "stopping":
                self.stopping()
            elif case == "removals":
                self.removals()
            elif case == "paused":
                self.paused()
            elif case == "late":
                self.late()
            elif case == "churn_paused":
                self.churn_paused()
            elif case == "restarts":
                self.restarts()
            elif case == "shutdown300":
                self.shutdown("s", 300, 0, True)
            elif case == "shutdown5":
                self.shutdown("t", 5, 2000, False)
            elif case == "shutdown1000":
                self.shutdown("u", 1000, 10000, False)
        for n in self.nodes:
            n.close()
        return self.record


def busy_loops(count, cores):
    procs = []
    for _ in range(count):
        args = ["sh", "-c", "while :; do :; done"]
        if cores:
            args = ["taskset", "-c", cores, *args]
        procs.append(subprocess.Popen(args))
    return procs


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--node":
        asyncio.run(node_main(sys.argv[2], sys.argv[3:]))
        return
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--python", default=sys.executable, help="interpreter of the nodes (default: this one)")
    p.add_argument("--cores", default=None, help="cores for the nodes and the busy loops (default: ours)")
    p.add_argument("--busy", type=int, default=0, help="busy loops beside the nodes")
    p.add_argument("--nodes", type=int, default=7)
    p.add_argument("--cases", default="reregister,removals,paused,late,shutdown300,shutdown5")
    p.add_argument("--rounds", type=int, default=6, help="re-registration rounds")
    p.add_argument("--removals", type=int, default=20)
    p.add_argument("--paused", type=int, default=1)
    p.add_argument("--pause", type=float, default=5.0, help="seconds a node stays paused")
    p.add_argument("--limit", type=float, default=30.0, help="seconds to wait for a view to come right")
    p.add_argument("--shutdown-limit", type=float, default=30.0)
    p.add_argument("--keep", type=float, default=10.0, help="seconds a re-registration must stay right")
    p.add_argument("--watch-after", type=float, default=3.0, help="seconds to watch for names shown again")
    p.add_argument("--late-watch", type=float, default=10.0)
    p.add_argument("--churn", type=int, default=2000, help="names spawned while a node is paused (half then stopped)")
    p.add_argument("--churn-limit", type=float, default=600.0,
                   help="seconds to wait for the resumed node to list the live names alone")
    p.add_argument("--settle-before-resume", action="store_true",
                   help="churn_paused: resume the node once the others list the live names alone")
    p.add_argument("--stop-after", type=float, default=0.0,
                   help="churn_paused: seconds after the pause before the stops (35: the others have taken the "
                        "paused node as failed by then)")
    p.add_argument("--restarts", type=int, default=30, help="stops and spawns in a row")
    p.add_argument("--other-python", default=None,
                   help="interpreter (of another build) for the nodes --other-nodes names, for a mixed cluster")
    p.add_argument("--other-nodes", default="2,4", help="which of the first nodes run --other-python (0 is the seed)")
    p.add_argument("--json", default=None)
    args = p.parse_args()
    args.other_nodes = {int(i) for i in args.other_nodes.split(",") if i}
    if args.cores is None:
        args.cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    loops = busy_loops(args.busy, args.cores)
    try:
        record = Run(args).main()
    finally:
        for proc in loops:
            proc.kill()
            proc.wait()
    record["settings"] = {k: sorted(v) if isinstance(v, set) else v for k, v in vars(args).items()}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(record, f, indent=1)


if __name__ == "__main__":
    main()
