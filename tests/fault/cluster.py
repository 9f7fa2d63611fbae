#!/usr/bin/python3
"""Fault checks on the loopback cluster of scripts/cluster.sh: a Galera node killed and one that
stops answering, a Redis failover, a server instance killed, the background jobs and demo data on
three instances, and the dashboards of the three instances compared.

Run by scripts/fault-cluster.sh, which starts the cluster in a scratch directory and passes the
server binary and that directory. Six clients keep sending through HAProxy during a check and
keep a ledger of the batches acknowledged; a client sends a batch again (same markers) until it
is acknowledged. Each check prints its figures as one `figures:` line; any failed expectation is
reported and the run exits 1.

    cluster.py SERVER_BIN CLUSTER_DIR [CHECK...]
      (checks: start galera-kill9 galera-sigstop redis-failover instance-kill9 jobs dashboards)
"""

import datetime
import os
import re
import signal
import socket
import subprocess
import sys
import time
import zoneinfo

from common import (ROOT, STATEMENT_DEADLINE_S, STORE_FAILED, Load, demo_rounds, expect, figures,
                    ledger_check, login, request, rollup_writes, run_checks, wait_stopped)
import common

LIB = os.path.join(ROOT, "scripts", "lib", "cluster.sh")
GAME_DB = "game_data"
NODES = (1, 2, 3)
CLIENTS = 6
# Each client's pace: a steady 60 requests a second in all, which leaves the two cores room for a
# node's catching up, instead of a flood that only measures the machine.
CLIENT_INTERVAL_S = 0.1
# HAProxy's health checks (haproxy_write_conf): every second, out after two failures.
CHECK_INTERVAL_S, CHECK_FALL = 1, 2


class Cluster:
    """The running cluster as its directory describes it, and the shell functions of
    scripts/lib/cluster.sh for single nodes."""

    def __init__(self, server_bin, cdir):
        self.server_bin, self.dir = os.path.abspath(server_bin), cdir
        conf = self._pairs(os.path.join(cdir, "cluster.env"))
        self.cred = self._pairs(os.path.join(cdir, "credentials"))
        self.port, self.base = int(conf["CLUSTER_PORT"]), int(conf["CLUSTER_BASE_PORT"])
        self.app_key = self.cred["INGEST_APP_KEY"]
        self.env = dict(os.environ, CLUSTER_DIR=cdir, CLUSTER_BASE_PORT=str(self.base),
                        CLUSTER_REDIS_PASSWORD=self.cred["REDIS_PASSWORD"])
        with open(os.path.join(cdir, "instance-1", "config.yaml")) as f:
            self.events_per_min = int(re.search(r"events_per_min: (\d+)", f.read()).group(1))

    @staticmethod
    def _pairs(path):
        with open(path) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)

    def sh(self, script):
        return common.bash(script, LIB, env=self.env)

    def instance_port(self, n):
        return self.base + 60 + n

    def redis_port(self, n):
        return self.base + 40 + n

    def pid(self, what, n):
        name = {"galera": f"galera-{n}/mysqld.pid", "instance": f"instance-{n}/server.pid",
                "redis": f"redis-{n}/redis.pid"}[what]
        try:
            with open(os.path.join(self.dir, name)) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def alive(self, what, n):
        pid = self.pid(what, n)
        if pid is None:
            return False
        try:
            os.kill(pid, 0)
            return True
        except OSError:
            return False

    def galera_state(self, n):
        return self.sh(f"galera_state {n}")

    def sql(self, statements, node=None):
        """Rows of the statements' output, on `node` or the first node that answers Synced."""
        for n in [node] if node else NODES:
            if node is None and (not self.alive("galera", n) or self.galera_state(n) != "Synced"):
                continue
            r = subprocess.run(["mariadb", f"--defaults-file={self.dir}/galera-{n}/my.cnf", "-N", "-B", "-e",
                                statements], capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError(f"sql on galera-{n}: {r.stderr.strip()}")
            return [line.split("\t") for line in r.stdout.splitlines()]
        raise RuntimeError("sql: no Galera node is Synced")

    def redis_primary(self):
        """The node number the Sentinels name as primary; None when none answers."""
        out = self.sh("redis_primary_addr || true")
        if not out:
            return None
        port = int(out.rsplit(":", 1)[1])
        return next((n for n in (1, 2) if self.redis_port(n) == port), None)

    def redis(self, n, *args):
        r = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.redis_port(n)), *args],
                           capture_output=True, text=True, env=dict(os.environ, REDISCLI_AUTH=self.cred["REDIS_PASSWORD"]))
        return r.stdout.strip() if r.returncode == 0 else None

    def haproxy_servers(self):
        """Per instance name: (status, sessions sent to it so far), from HAProxy's stats socket."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect(os.path.join(self.dir, "haproxy", "admin.sock"))
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        s.close()
        lines = data.decode().splitlines()
        cols = lines[0].lstrip("# ").split(",")
        out = {}
        for line in lines[1:]:
            row = dict(zip(cols, line.split(",")))
            if row.get("pxname") == "instances" and row.get("svname", "").startswith("instance-"):
                out[row["svname"]] = (row["status"], int(row["stot"] or 0))
        return out

    def log_size(self, path):
        try:
            return os.path.getsize(os.path.join(self.dir, path))
        except OSError:
            return 0

    def log_since(self, path, offset):
        with open(os.path.join(self.dir, path), errors="replace") as f:
            f.seek(offset)
            return f.read()

    def instance_pids(self):
        return {n: self.pid("instance", n) for n in NODES}

    def auth(self, n):
        token = login(self.instance_port(n), self.cred["INIT_ADMIN_PHONE"], self.cred["INIT_ADMIN_PASSWORD"])
        return {"Authorization": f"Bearer {token}"}


def start_load(cl, tag):
    load = Load(cl.port, tag, cl.app_key, clients=CLIENTS, retry=True, fresh_addresses=True,
                interval_s=CLIENT_INTERVAL_S).start()
    time.sleep(3)
    return load


def finish_load(cl, load, tag, name):
    """Stops the clients (each finishes the batch it is on) and compares the ledger with the
    database: (figures, failed attempts)."""
    load.stop()
    acked, lost, unacked, again = ledger_check(cl.sql, GAME_DB, load, tag)
    expect(acked > 50, f"{name}: only {acked} batches acknowledged; the load did not run")
    expect(not load.given_up, f"{name}: {len(load.given_up)} batches never acknowledged, e.g. {load.given_up[:3]}")
    failed = [r for r in load.records if r[3] != 200]
    return dict(batches_acked=acked, events_acked=acked * common.BATCH, lost=lost, retried_batches=len(load.retried),
                stored_again_by_retry=again, stored_unacked=unacked), failed


def error_window(failed):
    if not failed:
        return "0"
    return f"{max(r[1] for r in failed) - min(r[0] for r in failed):.2f}"


def statuses(records):
    out = {}
    for r in records:
        out[r[3]] = out.get(r[3], 0) + 1
    return out


def same_on_all_nodes(cl, tag):
    """The tag's event count on each node, read after the node applied everything before it."""
    q = (f"SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM `{GAME_DB}`.events "
         f"WHERE device_id LIKE 'fault-{tag}-%'")
    return [int(cl.sql(q, node=n)[0][0]) for n in NODES]


def transfer_kind(text):
    """How a joiner caught up, from its error log: IST (the missed write sets) or SST (a copy of
    the whole data; the rsync script also runs for an IST at start, and says which it did)."""
    if "rsync SST completed on joiner" in text:
        return "SST"
    return "IST" if "IST received" in text else "none"


def longest_gap(times, since, until):
    """The longest stretch within [since, until] without any of `times`."""
    points = [since] + sorted(t for t in times if since <= t <= until) + [until]
    return max(b - a for a, b in zip(points, points[1:]))


# ---------------------------------------------------------------- checks

def check_galera_kill9(cl, node=2, down_s=5):
    err = f"galera-{node}/mysqld.err"
    load = start_load(cl, "gk")
    offset = cl.log_size(err)
    killed_at = time.time()
    os.kill(cl.pid("galera", node), signal.SIGKILL)
    time.sleep(down_s)
    restart_at = time.time()
    cl.sh(f"galera_start {node}")
    synced_at = time.time()
    kind = transfer_kind(cl.log_since(err, offset))
    time.sleep(3)
    figs, failed = finish_load(cl, load, "gk", "galera-kill9")
    counts = same_on_all_nodes(cl, "gk")
    expect(kind == "IST", f"galera-kill9: galera-{node} rejoined by {kind}, not IST")
    expect(len(set(counts)) == 1, f"galera-kill9: the nodes hold different event counts {counts}")
    bad = [r for r in failed if not (r[3] == 500 and r[4] == STORE_FAILED) and r[3] != -1]
    expect(not bad, f"galera-kill9: failures other than the documented 500, e.g. {[(r[3], r[4]) for r in bad[:3]]}")
    late = [r for r in failed if r[0] > synced_at + 5]
    expect(not late, f"galera-kill9: {len(late)} failures more than 5 s after the node was Synced again")
    figures("galera-kill9", node=node, down_s=f"{restart_at - killed_at:.1f}", rejoin_s=f"{synced_at - restart_at:.1f}",
            transfer=kind, failed_attempts=len(failed), failed_statuses=statuses(failed),
            error_window_s=error_window(failed),
            no_200_at_all_longest_s=f"{longest_gap([r[1] for r in load.records if r[3] == 200], killed_at, synced_at):.2f}",
            last_failure_after_synced_s=f"{max(r[1] for r in failed) - synced_at:.2f}" if failed else "none",
            events_per_node="/".join(map(str, counts)), **figs)


def check_galera_sigstop(cl, node=3, stop_s=20, margin_s=2):
    err = f"galera-{node}/mysqld.err"
    load = start_load(cl, "gs")
    pid = cl.pid("galera", node)
    offset = cl.log_size(err)
    stopped_at = time.time()
    os.kill(pid, signal.SIGSTOP)
    try:
        expect(wait_stopped(pid), "galera-sigstop: mariadbd did not stop")
        time.sleep(max(0.0, stop_s - (time.time() - stopped_at)))
    finally:
        os.kill(pid, signal.SIGCONT)
    cont_at = time.time()
    # Past the inactive timeout (15 s) the others have dropped it: it must find itself outside the
    # primary component and come back by itself.
    rejoined, text = None, ""
    while time.time() - cont_at < 60 and rejoined is None:
        text = cl.log_since(err, offset)
        if "Synchronized with group" in text and cl.galera_state(node) == "Synced":
            rejoined = time.time()
        time.sleep(0.2)
    kind = transfer_kind(text)
    time.sleep(3)
    figs, failed = finish_load(cl, load, "gs", "galera-sigstop")
    bound = STATEMENT_DEADLINE_S + margin_s
    recs = load.records
    longest = max(r[1] - r[0] for r in recs)
    slow = [r for r in recs if r[1] - r[0] > bound]
    expect(not slow, f"galera-sigstop: {len(slow)} requests took longer than {bound} s, e.g. "
           f"{[(r[2], r[3], round(r[1] - r[0], 1)) for r in slow[:3]]}")
    bad = [r for r in failed if not (r[3] == 500 and r[4] == STORE_FAILED)]
    expect(not bad, f"galera-sigstop: failures other than the documented 500, e.g. {[(r[3], r[4]) for r in bad[:3]]}")
    expect(rejoined is not None, f"galera-sigstop: galera-{node} not Synced again within 60 s of SIGCONT")
    expect(kind != "SST", f"galera-sigstop: galera-{node} came back by SST")
    if rejoined is not None:
        late = [r for r in failed if r[0] > rejoined + 1]
        expect(not late, f"galera-sigstop: {len(late)} failures more than 1 s after the node was Synced again")
    counts = same_on_all_nodes(cl, "gs")
    expect(len(set(counts)) == 1, f"galera-sigstop: the nodes hold different event counts {counts}")
    ok_times = [r[1] for r in recs if r[3] == 200]
    figures("galera-sigstop", node=node, stop_s=f"{cont_at - stopped_at:.1f}", bound_s=bound,
            max_request_s=f"{longest:.2f}", no_200_at_all_longest_s=f"{longest_gap(ok_times, stopped_at, cont_at):.2f}",
            failed_attempts=len(failed), failed_statuses=statuses(failed), error_window_s=error_window(failed),
            last_failure_after_cont_s=f"{max(r[1] for r in failed) - cont_at:.2f}" if failed else "none",
            synced_again_after_cont_s=f"{rejoined - cont_at:.1f}" if rejoined else "never", transfer=kind,
            events_per_node="/".join(map(str, counts)), **figs)


def _wait_inside_minute(margin):
    # Fixed windows: stay clear of a window boundary for the next `margin` seconds.
    if time.time() % 60 > 60 - margin:
        time.sleep(60 - time.time() % 60 + 0.5)


def check_redis_failover(cl, limit_s=10):
    old = cl.redis_primary()
    expect(old is not None, "redis-failover: no Sentinel names a primary")
    new = 3 - old
    pids = cl.instance_pids()
    load = start_load(cl, "rf")
    _wait_inside_minute(limit_s + 5)
    killed_at = time.time()
    os.kill(cl.pid("redis", old), signal.SIGKILL)
    promoted = heartbeat = limited = None
    k = 0
    while time.time() - killed_at < limit_s + 5 and (promoted is None or heartbeat is None or limited is None):
        k += 1
        if promoted is None and cl.redis_primary() == new:
            promoted = time.time() - killed_at
        # A heartbeat and an events batch of devices and addresses of their own, then their traces
        # on the new primary: the online set's member and the address's rate-limit counter.
        device, addr, sent = f"probe-rf-{k}", f"10.250.{k // 250}.{k % 250 + 1}", time.time()
        hdr = {"X-App-Key": cl.app_key, "X-Forwarded-For": addr}
        request(cl.port, "POST", "/api/v1/heartbeat", {"device_id": device}, hdr, timeout=5)
        request(cl.port, "POST", "/api/v1/events", common.events_body(device, device), hdr, timeout=5)
        window = int(sent) // 60
        if heartbeat is None and cl.redis(new, "ZSCORE", "online:devices", device):
            heartbeat = sent - killed_at
        if limited is None and cl.redis(new, "EXISTS", f"rl:events:{addr}:{window}") == "1":
            limited = sent - killed_at
        time.sleep(0.2)
    # The limit is enforced again: the request past it in a window is refused.
    _wait_inside_minute(5)
    hdr = {"X-App-Key": cl.app_key, "X-Forwarded-For": "10.251.0.1"}
    got = [request(cl.port, "POST", "/api/v1/events", common.events_body("probe-rf-limit", f"probe-rf-l{i}"), hdr)[0]
           for i in range(cl.events_per_min + 1)]
    # The old primary comes back as a replica of the new one.
    back_at = time.time()
    cl.sh(f"redis_node_start {old}")
    replica = None
    while time.time() - back_at < 30 and replica is None:
        info = cl.redis(old, "INFO", "replication") or ""
        if "role:slave" in info and f"master_port:{cl.redis_port(new)}" in info and "master_link_status:up" in info:
            replica = time.time() - back_at
        time.sleep(0.2)
    figs, failed = finish_load(cl, load, "rf", "redis-failover")
    after = cl.instance_pids()
    expect(promoted is not None, f"redis-failover: redis-{new} not promoted within {limit_s + 5} s")
    expect(heartbeat is not None and heartbeat <= limit_s,
           f"redis-failover: heartbeats reached the new primary after {heartbeat} s (limit {limit_s})")
    expect(limited is not None and limited <= limit_s,
           f"redis-failover: rate-limit counters on the new primary after {limited} s (limit {limit_s})")
    expect(got == [200] * cl.events_per_min + [429],
           f"redis-failover: events limit {cl.events_per_min} after the failover: {got}")
    expect(not failed, f"redis-failover: {len(failed)} ingest requests not answered 200: {statuses(failed)}")
    expect(after == pids and all(cl.alive("instance", n) for n in NODES),
           f"redis-failover: instances restarted or gone: {pids} -> {after}")
    expect(replica is not None, f"redis-failover: redis-{old} did not become a replica of redis-{new} in 30 s")
    fmt = lambda v: f"{v:.2f}" if v is not None else "never"
    figures("redis-failover", killed=f"redis-{old}", promoted=f"redis-{new}", promoted_s=fmt(promoted),
            heartbeat_on_new_primary_s=fmt(heartbeat), rate_limit_on_new_primary_s=fmt(limited),
            limit_after=f"{got.count(200)}x200+{got.count(429)}x429", non_200=len(failed),
            same_instance_pids=after == pids, old_primary_replica_after_s=fmt(replica), **figs)


def check_instance_kill9(cl, victim=3):
    name = f"instance-{victim}"
    load = start_load(cl, "ik")
    killed_at = time.time()
    os.kill(cl.pid("instance", victim), signal.SIGKILL)
    down = None
    while time.time() - killed_at < 8 and down is None:
        if cl.haproxy_servers()[name][0].startswith("DOWN"):
            down = time.time() - killed_at
        time.sleep(0.05)
    # HAProxy retries a refused connection on the same server for a while before it answers 503:
    # a request routed to the dead instance is told by when it was sent, not by when it failed.
    time.sleep(4)
    sessions = cl.haproxy_servers()[name][1]
    restart_at = time.time()
    cl.sh(f"instance_start {victim} '{cl.server_bin}' && instance_wait {victim}")
    ready_at = time.time()
    back = None
    while time.time() - restart_at < 15 and back is None:
        status, stot = cl.haproxy_servers()[name]
        if status == "UP" and stot > sessions:
            back = time.time() - ready_at
        time.sleep(0.05)
    time.sleep(1)
    figs, failed = finish_load(cl, load, "ik", "instance-kill9")
    limit = CHECK_INTERVAL_S * CHECK_FALL + 1
    expect(down is not None and down <= limit, f"instance-kill9: HAProxy took {name} out after {down} s (limit {limit})")
    last_routed = max((r[0] - killed_at for r in failed), default=None)
    expect(last_routed is None or down is None or last_routed <= down + 0.2,
           f"instance-kill9: a request sent {last_routed} s after the kill failed; HAProxy took {name} out "
           f"at {down} s")
    expect(back is not None, f"instance-kill9: HAProxy sent nothing to the restarted {name} within 15 s")
    fmt = lambda v: f"{v:.2f}" if v is not None else "never"
    figures("instance-kill9", instance=name, check=f"inter {CHECK_INTERVAL_S}s fall {CHECK_FALL}",
            down_after_s=fmt(down), last_failed_request_sent_after_s=fmt(last_routed), failed_attempts=len(failed),
            failed_statuses=statuses(failed), error_window_s=error_window(failed),
            restart_ready_s=f"{ready_at - restart_at:.2f}", requests_again_after_ready_s=fmt(back), **figs)


# Writes of the jobs, as the nodes' general logs show the executed statements: the day's roll-up
# row, a day's and an hour slot's switch to new sums.
JOB_WRITES = re.compile(r"INSERT INTO (daily_stats|gameplay_days|gameplay_hours) \((?:date|slot)[^)]*\) "
                        r"(?:VALUES \(|SELECT )'([^']+)'")


def _general_logs(cl, on):
    for n in NODES:
        path = f"{cl.dir}/galera-{n}/general.log"
        cl.sql(f"SET GLOBAL general_log_file = '{path}'; SET GLOBAL general_log = {'ON' if on else 'OFF'}", node=n)


def _job_writes(cl):
    """Per table and key: how many writes, and per node how many."""
    writes, per_node = {}, {}
    for n in NODES:
        try:
            text = cl.log_since(f"galera-{n}/general.log", 0)
        except OSError:
            continue
        for table, key in JOB_WRITES.findall(text):
            writes.setdefault(table, {}).setdefault(key, 0)
            writes[table][key] += 1
            per_node[n] = per_node.get(n, 0) + 1
    return writes, per_node


def _closed_slots_today(now):
    """Hour slots of today's business day closed long enough to be sealed (kSealDelay 10 min)."""
    local = now.astimezone(zoneinfo.ZoneInfo("Asia/Shanghai"))
    since_midnight = local.hour * 3600 + local.minute * 60 + local.second
    day = local.strftime("%Y-%m-%d")
    return [f"{day} {k:02d}" for k in range(24) if (k + 1) * 3600 + 600 <= since_midnight]


def check_jobs(cl, days_back=12, events_back=5):
    stop_all = "for n in 1 2 3; do instance_stop $n; done"
    cl.sh(stop_all)
    # Devices seen from twelve days ago on, events from five days ago on, and nothing written yet
    # by the daily roll-up or the sealing of days and hours, nor marked for them.
    cl.sql(f"USE `{GAME_DB}`; DELETE FROM daily_stats; DELETE FROM gameplay_daily; DELETE FROM gameplay_days; "
           "DELETE FROM gameplay_hourly; DELETE FROM gameplay_hours; DELETE FROM derived_dirty; "
           "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES "
           f"('fault-jobs-old', NOW() - INTERVAL {days_back} DAY, NOW(), '9.9.9', 'Linux') "
           "ON DUPLICATE KEY UPDATE first_seen = VALUES(first_seen); "
           "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, received_at) "
           f"VALUES ('fault-jobs-old', 'jobs', '9.9.9', 'Linux', 'fault_event', '{{}}', 0, NOW() - INTERVAL {events_back} DAY)")
    _general_logs(cl, True)
    offsets = {n: cl.log_size(f"instance-{n}/server.log") for n in NODES}
    # All three at once: each runs its jobs at start.
    started = time.time()
    cl.sh(f"for n in 1 2 3; do instance_start $n '{cl.server_bin}'; done; for n in 1 2 3; do instance_wait $n; done")
    ready = time.time() - started
    # Until the nodes' logs stay still for 3 s: the jobs are done.
    sizes, still_since = None, time.time()
    while time.time() - started < 90:
        now_sizes = [cl.log_size(f"galera-{n}/general.log") for n in NODES]
        if now_sizes != sizes:
            sizes, still_since = now_sizes, time.time()
        elif time.time() - still_since >= 3:
            break
        time.sleep(0.25)
    settled = still_since - started
    _general_logs(cl, False)
    writes, per_node = _job_writes(cl)
    rolled = rollup_writes([cl.log_since(f"instance-{n}/server.log", offsets[n]) for n in NODES])
    rows = cl.sql(f"SELECT COUNT(*) FROM `{GAME_DB}`.daily_stats")[0][0]
    sealed_days = [r[0] for r in cl.sql(f"SELECT date FROM `{GAME_DB}`.gameplay_days ORDER BY date")]
    sealed_slots = {r[0] for r in cl.sql(f"SELECT slot FROM `{GAME_DB}`.gameplay_hours")}
    closed = _closed_slots_today(datetime.datetime.now(datetime.timezone.utc))
    twice = {t: {k: n for k, n in w.items() if n != 1} for t, w in writes.items()}
    expect(int(rows) == days_back, f"jobs: {rows} daily_stats rows, want {days_back}")
    expect(len(rolled) == days_back and all(n == 1 for n in rolled.values()),
           f"jobs: roll-up log entries per day across three instances: {rolled}")
    expect(not twice.get("daily_stats"), f"jobs: days rolled up more than once: {twice.get('daily_stats')}")
    expect(len(sealed_days) >= events_back - 1, f"jobs: only {len(sealed_days)} days sealed: {sealed_days}")
    expect(set(writes.get("gameplay_days", {})) == set(sealed_days),
           f"jobs: days written {sorted(writes.get('gameplay_days', {}))} vs sealed {sealed_days}")
    expect(not twice.get("gameplay_days"), f"jobs: days sealed more than once: {twice.get('gameplay_days')}")
    expect(set(closed) <= sealed_slots, f"jobs: closed hours not sealed: {sorted(set(closed) - sealed_slots)}")
    expect(not twice.get("gameplay_hours"), f"jobs: hour slots sealed more than once: {twice.get('gameplay_hours')}")

    # Demo seeding and purging sent to two instances at once, signed in as the super admin.
    t0 = time.time()
    auth = cl.auth(1)
    bad = demo_rounds("jobs", [cl.instance_port(1), cl.instance_port(2)], auth, cl.sql, GAME_DB,
                      lambda: cl.redis(cl.redis_primary(), "GET", "demo:seeded_at"))
    figures("jobs", instances_ready_s=f"{ready:.1f}", jobs_settled_s=f"{settled:.1f}", daily_rows=rows,
            rollup_writes=sum(writes.get("daily_stats", {}).values()), rollup_log_entries=sum(rolled.values()),
            days_sealed=len(sealed_days), day_seals=sum(writes.get("gameplay_days", {}).values()),
            hour_slots_sealed=len(sealed_slots), hour_seals=sum(writes.get("gameplay_hours", {}).values()),
            written_twice=sum(len(v) for v in twice.values()), writes_per_node=per_node,
            demo_rounds=len(common.DEMO_ROUNDS), demo_inconsistent=bad, demo_s=f"{time.time() - t0:.1f}")


def dashboard_paths():
    today = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Shanghai")).date()
    start = (today - datetime.timedelta(days=29)).isoformat()
    paths = ["/admin/api/dashboard/overview", "/admin/api/dashboard/overview?source=all",
             "/admin/api/dashboard/overview?version=9.9.9", "/admin/api/dashboard/versions"]
    for t in ("new_devices", "events", "active_devices"):
        paths.append(f"/admin/api/dashboard/chart?type={t}&start={start}&end={today.isoformat()}")
    for route in ("errors", "gameplay", "retention"):
        paths += [f"/admin/api/dashboard/{route}", f"/admin/api/dashboard/{route}?days=7&source=all"]
    return paths


def check_dashboards(cl, tries=3):
    auth = cl.auth(1)
    # A reply may change between two reads (the online count follows the clock): the same path is
    # read from the three instances back to back, again when they differ.
    differ, retried, sizes = [], 0, 0
    for path in dashboard_paths():
        for attempt in range(tries):
            replies = [request(cl.instance_port(n), "GET", path, headers=auth, timeout=60, raw=True) for n in NODES]
            if all(st == 200 for st, _ in replies) and len({body for _, body in replies}) == 1:
                break
            retried += 1
        else:
            differ.append((path, [(st, body[:120]) for st, body in replies]))
        sizes += len(replies[0][1])
    expect(not differ, f"dashboards: {len(differ)} paths answered differently by the instances, e.g. {differ[:2]}")
    figures("dashboards", paths=len(dashboard_paths()), instances=len(NODES), differing=len(differ),
            reads_repeated=retried, bytes_per_instance=sizes)


def check_start(cl):
    """The cluster's first start ran all three instances at once on empty databases: one schema on
    every node, one initial admin, every instance up with no error logged. Run it first."""
    schema = "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS " \
             "WHERE TABLE_SCHEMA IN ('game_admin', 'game_data') ORDER BY 1, 2"
    per_node = [cl.sql(schema, node=n) for n in NODES]
    admins = cl.sql("SELECT COUNT(*) FROM game_admin.admins")[0][0]
    errors = {}
    for n in NODES:
        with open(os.path.join(cl.dir, f"instance-{n}", "server.log"), errors="replace") as f:
            errors[n] = sum(1 for line in f if "\tERROR\t" in line or "\tFATAL\t" in line)
    expect(all(rows == per_node[0] for rows in per_node) and per_node[0],
           "start: the nodes' schemas differ or are empty")
    expect(admins == "1", f"start: {admins} admin accounts after three instances seeded at once")
    expect(all(cl.alive("instance", n) for n in NODES), "start: an instance is not running")
    expect(not any(errors.values()), f"start: error entries in the instances' logs: {errors}")
    figures("start", instances_started_together=len(NODES), columns=len(per_node[0]), admins=admins,
            error_entries=sum(errors.values()))


CHECKS = {"start": check_start, "galera-kill9": check_galera_kill9, "galera-sigstop": check_galera_sigstop,
          "redis-failover": check_redis_failover, "instance-kill9": check_instance_kill9, "jobs": check_jobs,
          "dashboards": check_dashboards}


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cl = Cluster(sys.argv[1], sys.argv[2])
    return run_checks(CHECKS, sys.argv[3:] or list(CHECKS), "cluster fault check", lambda: (cl,), lambda: None)


if __name__ == "__main__":
    sys.exit(main())
