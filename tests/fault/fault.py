#!/usr/bin/python3
"""Fault checks against the real server: kill -9, Redis and MariaDB outages, a MariaDB that stops
answering (SIGSTOP), SIGTERM, two instances.

Run by scripts/fault.sh, which passes the server binary and a scratch directory; private MariaDB
and Redis are started here on free loopback ports. Each check prints its figures as one
`figures:` line; any failed expectation is reported and the run exits 1.

    fault.py SERVER_BIN WORK_DIR [CHECK...]     (checks: kill9 redis mariadb sigstop sigterm two)
"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from common import (BATCH, ROOT, STATEMENT_DEADLINE_S, STORE_FAILED, Load, demo_rounds, events_body, expect,
                    figures, ledger_check, request, rollup_writes, run_checks, wait_stopped)
import common

SERVICES = os.path.join(ROOT, "scripts", "lib", "services.sh")
APP_KEY = "fault-app-key-0123456789abcdef"
ADMIN_PHONE = "13800000000"
ADMIN_PASSWORD = "Fault-Admin-Pass-2024"

servers = []  # every server started, stopped at the end whatever happened


def bash(script, check=True):
    return common.bash(script, SERVICES, check=check)


class Services:
    """One private MariaDB and one Redis, shared by the checks (each check has its own databases)."""

    def __init__(self, work):
        self.mdir = os.path.join(work, "mysql")
        self.rdir = os.path.join(work, "redis")
        self.mysql_port = int(bash("svc_free_port"))
        # Its own temporary directory: others' clean-ups of /tmp must not pull files from under it.
        os.makedirs(os.path.join(self.mdir, "tmp"))
        bash(f"mysql_write_conf '{self.mdir}' {self.mysql_port} innodb_flush_log_at_trx_commit=1 "
             f"performance_schema=OFF innodb_log_file_size=16M max_connections=500 'tmpdir={self.mdir}/tmp' && "
             f"mysql_install '{self.mdir}' && mysql_start '{self.mdir}'")
        self.sql("CREATE USER 'fault'@'127.0.0.1' IDENTIFIED BY 'fault-pass';"
                 "GRANT ALL PRIVILEGES ON *.* TO 'fault'@'127.0.0.1';")
        self.redis_port = int(bash("svc_free_port"))
        bash(f"redis_write_conf '{self.rdir}' {self.redis_port} '' 'save \"\"' 'appendonly no' && "
             f"redis_start '{self.rdir}'")

    def sql(self, statements):
        r = subprocess.run(["mariadb", f"--defaults-file={self.mdir}/my.cnf", "-N", "-B", "-e", statements],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"sql: {r.stderr.strip()}")
        return [line.split("\t") for line in r.stdout.splitlines()]

    def redis(self, *args):
        r = subprocess.run(["redis-cli", "-p", str(self.redis_port), *args], capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else None

    def mysql_pid(self):
        with open(os.path.join(self.mdir, "mysqld.pid")) as f:
            return int(f.read().strip())

    def stop_mysql(self):
        bash(f"mysql_stop '{self.mdir}'")

    def start_mysql(self):
        bash(f"mysql_start '{self.mdir}'")

    def stop_redis(self):
        bash(f"redis_stop '{self.rdir}'")

    def start_redis(self):
        bash(f"redis_start '{self.rdir}'")

    def stop(self):
        bash(f"redis_stop '{self.rdir}'; mysql_stop '{self.mdir}'", check=False)


class Server:
    """The real executable on its own configuration; output in a log file."""

    def __init__(self, svc, work, name, dbs, limits=None):
        self.name = name
        self.port = int(bash("svc_free_port"))
        self.log_path = os.path.join(work, f"{name}.log")
        self.config = os.path.join(work, f"{name}.yaml")
        lim = {"events_per_min": 1000000000, "heartbeat_per_min": 1000000000, "feedback_per_10min": 5}
        lim.update(limits or {})
        db = lambda d: (f"{{host: 127.0.0.1, port: {svc.mysql_port}, database: {d}, username: fault, "
                        f"password: fault-pass, max_open_conns: 20, max_idle_conns: 10}}")
        with open(self.config, "w") as f:
            f.write(f"""server:
  port: {self.port}
  log_level: info
  timezone: Asia/Shanghai
  trusted_proxies: ["127.0.0.1"]
admin_db: {db(dbs[0])}
game_db: {db(dbs[1])}
redis: {{addr: "127.0.0.1:{svc.redis_port}", pool_size: 20}}
jwt: {{secret: "fault-jwt-secret-long-enough-0123456789", expire_hours: 1}}
init_admin: {{name: admin, phone: "{ADMIN_PHONE}", password: "{ADMIN_PASSWORD}"}}
ingest:
  app_key: "{APP_KEY}"
  upload_dir: {work}/uploads-{name}
  events_per_min: {lim['events_per_min']}
  heartbeat_per_min: {lim['heartbeat_per_min']}
  feedback_per_10min: {lim['feedback_per_10min']}
""")
        self.proc = None
        servers.append(self)

    def start(self, wait=True):
        logf = open(self.log_path, "a")
        self.proc = subprocess.Popen([sys.argv[1], "-config", self.config], stdout=logf,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}; see {self.log_path}")
            try:
                if request(self.port, "GET", "/health")[0] == 200:
                    return time.time()
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not answer /health within {timeout} s")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


def feedback(port, xff):
    return common.feedback(port, xff, APP_KEY)


def login(port):
    return common.login(port, ADMIN_PHONE, ADMIN_PASSWORD)


_db_count = 0


def new_dbs(svc):
    global _db_count
    _db_count += 1
    dbs = (f"fault_admin_{_db_count}", f"fault_game_{_db_count}")
    svc.sql(f"CREATE DATABASE `{dbs[0]}` CHARACTER SET utf8mb4; CREATE DATABASE `{dbs[1]}` CHARACTER SET utf8mb4;")
    return dbs


# ---------------------------------------------------------------- checks

def check_kill9(svc, work):
    dbs = new_dbs(svc)
    srv = Server(svc, work, "kill9", dbs).start()
    load = Load(srv.port, "k9", APP_KEY).start()
    time.sleep(4)
    killed_at = time.time()
    srv.signal(signal.SIGKILL)
    srv.proc.wait()
    srv.start(wait=False)
    ready = srv.wait_ready()
    time.sleep(3)
    load.stop()
    srv.stop()
    acked, lost, extra, _ = ledger_check(svc.sql, dbs[1], load, "k9")
    after = sum(1 for r in load.records if r[0] >= ready and r[2] == "events" and r[3] == 200)
    expect(after > 0, "kill9: no batch acknowledged after the restart")
    cut = sum(1 for r in load.records if r[3] == -1)
    bad = [r for r in load.records if r[3] not in (200, -1)]
    expect(not bad, f"kill9: replies other than 200: {[(r[2], r[3], r[4]) for r in bad[:3]]}")
    expect(acked > 100, f"kill9: only {acked} batches acknowledged; the load did not run")
    figures("kill9", batches_acked=acked, events_acked=acked * BATCH, acked_after_restart=after, lost=lost,
            unanswered_requests=cut, stored_unacked_batches=extra,
            restart_to_ready_s=f"{ready - killed_at:.2f}")


def check_redis(svc, work):
    dbs = new_dbs(svc)
    svc.redis("FLUSHALL")
    srv = Server(svc, work, "redis", dbs).start()
    token = login(srv.port)
    auth = {"Authorization": f"Bearer {token}"}
    load = Load(srv.port, "rd", APP_KEY).start()
    time.sleep(3)
    status, env = request(srv.port, "GET", "/admin/api/dashboard/overview", headers=auth)
    expect(status == 200 and env["data"]["online_now"] > 0, f"redis: overview before the outage: {status} {env}")
    expect(svc.redis("KEYS", "admin:stats:daily:*") != "", "redis: no overview cache entry before the outage")

    down_at = time.time()
    svc.stop_redis()
    stopped_at = time.time()
    time.sleep(2)
    status, env = request(srv.port, "GET", "/admin/api/dashboard/overview", headers=auth)
    expect(status == 200, f"redis: overview during the outage answered {status} {env}")
    outage_online = env["data"]["online_now"] if status == 200 and env else None
    fb = [feedback(srv.port, f"10.96.0.{i}") for i in range(1, 4)]
    expect(all(st == 200 and e["data"]["id"] > 0 for st, e in fb), f"redis: feedback during the outage: {fb}")
    time.sleep(8)
    svc.start_redis()
    back_at = time.time()

    # The online count and the cache come back on their own.
    online_back = cache_back = None
    while time.time() - back_at < 10 and (online_back is None or cache_back is None):
        status, env = request(srv.port, "GET", "/admin/api/dashboard/overview", headers=auth)
        if online_back is None and status == 200 and env["data"]["online_now"] > 0:
            online_back = time.time() - back_at
        if cache_back is None and svc.redis("KEYS", "admin:stats:daily:*"):
            cache_back = time.time() - back_at
        time.sleep(0.2)
    # Rate limiting, open during the outage, applies again: the sixth feedback of a window is refused.
    if time.time() % 600 > 595:
        time.sleep(600 - time.time() % 600 + 0.5)
    limited = [feedback(srv.port, "10.96.0.200")[0] for _ in range(6)]
    expect(limited == [200] * 5 + [429], f"redis: feedback limit after the outage: {limited}")
    time.sleep(1)
    load.stop()
    expect(srv.proc.poll() is None, "redis: the server exited")
    srv.stop()

    during = [r for r in load.records if r[0] >= down_at and r[1] <= back_at]
    bad = [r for r in load.records if r[3] != 200]
    hb_during = [r for r in during if r[2] == "heartbeat"]
    expect(not bad, f"redis: {len(bad)} ingest requests not answered 200, e.g. "
           f"{[(r[2], r[3], r[4]) for r in bad[:3]]}")
    expect(len(hb_during) > 10 and all(r[3] == 200 for r in hb_during),
           f"redis: heartbeats during the outage: {len(hb_during)}")
    expect(online_back is not None, "redis: the online count did not come back within 10 s")
    expect(cache_back is not None, "redis: the overview cache was not written again within 10 s")
    acked, lost, _, _ = ledger_check(svc.sql, dbs[1], load, "rd")
    fivexx = sum(1 for r in load.records if r[3] >= 500)
    figures("redis", requests=len(load.records), during_outage=len(during), heartbeats_during_outage=len(hb_during),
            non_200=len(bad), fivexx=fivexx, outage_s=f"{back_at - stopped_at:.1f}",
            online_now_during_outage=outage_online, feedback_during_outage=[st for st, _ in fb],
            online_back_s=f"{online_back:.2f}" if online_back is not None else "never",
            cache_back_s=f"{cache_back:.2f}" if cache_back is not None else "never",
            batches_acked=acked, lost=lost)


def check_mariadb(svc, work):
    dbs = new_dbs(svc)
    srv = Server(svc, work, "mariadb", dbs).start()
    load = Load(srv.port, "db", APP_KEY).start()
    time.sleep(3)
    down_at = time.time()
    svc.stop_mysql()
    stopped_at = time.time()
    health = []
    fb = feedback(srv.port, "10.96.1.1")
    expect(fb == (500, STORE_FAILED), f"mariadb: feedback during the outage: {fb}")
    st, env = request(srv.port, "POST", "/admin/api/auth/login", {"phone": ADMIN_PHONE, "password": ADMIN_PASSWORD})
    expect(st == 500 and env and env.get("code") == 500001 and "data" not in env,
           f"mariadb: sign-in during the outage: {st} {env}")
    while time.time() - stopped_at < 10:
        try:
            health.append(request(srv.port, "GET", "/health", timeout=5)[0])
        except OSError:
            health.append(-1)
        time.sleep(0.5)
    svc.start_mysql()
    back_at = time.time()
    recovered = None
    while time.time() - back_at < 15 and recovered is None:
        ok = [r for r in load.records if r[0] >= back_at and r[2] == "events" and r[3] == 200]
        if ok:
            recovered = min(r[1] for r in ok) - back_at
        time.sleep(0.05)
    time.sleep(3)
    load.stop()
    try:
        login(srv.port)
    except Exception as e:
        expect(False, f"mariadb: sign-in after the outage: {e}")
    alive = srv.proc.poll() is None
    expect(alive, f"mariadb: the server exited with {srv.proc.returncode}")
    srv.stop()

    recs = load.records
    documented = lambda r: r[3] == 500 and r[4] == STORE_FAILED
    bad = [r for r in recs if r[3] != 200 and not documented(r)]
    errors_during = sum(1 for r in recs if documented(r))
    expect(not bad, f"mariadb: {len(bad)} replies neither 200 nor the documented 500, e.g. "
           f"{[(r[2], r[3], r[4]) for r in bad[:3]]}")
    expect(errors_during > 0, "mariadb: no request saw the outage")
    expect(recovered is not None and recovered <= 5,
           f"mariadb: recovery after the database returned took {recovered} s (limit 5)")
    if recovered is not None:
        late = [r for r in recs if r[0] >= back_at + recovered + 1 and r[3] != 200]
        expect(not late, f"mariadb: {len(late)} failures after recovery, e.g. {[(r[2], r[3]) for r in late[:3]]}")
    expect(all(h == 200 for h in health), f"mariadb: /health during the outage: {health}")
    acked, lost, extra, _ = ledger_check(svc.sql, dbs[1], load, "db")
    figures("mariadb", requests=len(recs), documented_500=errors_during, other_non_200=len(bad),
            outage_s=f"{back_at - down_at:.1f}", stop_s=f"{stopped_at - down_at:.1f}",
            recovery_s=f"{recovered:.2f}" if recovered is not None else "never",
            batches_acked=acked, lost=lost, stored_unacked_batches=extra, crashed=not alive)


def check_sigstop(svc, work, stop_s=15, margin_s=2):
    """MariaDB stops answering (SIGSTOP: connections stay open, nothing is answered) for stop_s."""
    dbs = new_dbs(svc)
    srv = Server(svc, work, "sigstop", dbs).start()
    load = Load(srv.port, "ss", APP_KEY).start()
    time.sleep(3)
    pid = svc.mysql_pid()
    health, signin = [], []

    def sign_in():
        t0 = time.time()
        st, env = request(srv.port, "POST", "/admin/api/auth/login",
                          {"phone": ADMIN_PHONE, "password": ADMIN_PASSWORD}, timeout=30)
        signin.append((st, env, time.time() - t0))
    signer = threading.Thread(target=sign_in)
    stopped_at = time.time()
    os.kill(pid, signal.SIGSTOP)
    try:
        # On a busy machine the last of its threads may stop a moment later and still answer.
        expect(wait_stopped(pid), "sigstop: mariadbd did not stop")
        signer.start()
        while time.time() - stopped_at < stop_s:
            t0 = time.time()
            try:
                health.append((request(srv.port, "GET", "/health", timeout=5)[0], time.time() - t0))
            except OSError:
                health.append((-1, time.time() - t0))
            time.sleep(0.5)
    finally:
        os.kill(pid, signal.SIGCONT)
    cont_at = time.time()
    recovered = None
    while time.time() - cont_at < 15 and recovered is None:
        ok = [r for r in load.records if r[0] >= cont_at and r[2] == "events" and r[3] == 200]
        if ok:
            recovered = min(r[1] for r in ok) - cont_at
        time.sleep(0.05)
    time.sleep(3)
    load.stop()
    if signer.is_alive():
        signer.join(30)
    alive = srv.proc.poll() is None
    expect(alive, f"sigstop: the server exited with {srv.proc.returncode}")
    srv.stop()

    bound = STATEMENT_DEADLINE_S + margin_s
    recs = load.records
    during = [r for r in recs if r[1] >= stopped_at and r[0] <= cont_at]
    longest = max((r[1] - r[0] for r in during), default=0)
    slow = [r for r in recs if r[1] - r[0] > bound]
    expect(not slow, f"sigstop: {len(slow)} requests took longer than {bound} s, e.g. "
           f"{[(r[2], r[3], round(r[1] - r[0], 1)) for r in slow[:3]]}")
    documented = lambda r: r[3] == 500 and r[4] == STORE_FAILED
    bad = [r for r in recs if r[3] != 200 and not documented(r)]
    expect(not bad, f"sigstop: {len(bad)} replies neither 200 nor the documented 500, e.g. "
           f"{[(r[2], r[3], r[4]) for r in bad[:3]]}")
    errors = [r for r in recs if documented(r)]
    expect(errors, "sigstop: no request saw the stopped database")
    expect(signin and signin[0][0] == 500 and signin[0][1] and signin[0][1].get("code") == 500001
           and signin[0][2] <= bound, f"sigstop: sign-in during the stop: {signin}")
    expect(health and all(st == 200 and t < 1 for st, t in health), f"sigstop: /health during the stop: {health}")
    expect(recovered is not None and recovered <= 5,
           f"sigstop: recovery after SIGCONT took {recovered} s (limit 5)")
    if recovered is not None:
        late = [r for r in recs if r[0] >= cont_at + recovered + 1 and r[3] != 200]
        expect(not late, f"sigstop: {len(late)} failures after recovery, e.g. {[(r[2], r[3]) for r in late[:3]]}")
    acked, lost, extra, _ = ledger_check(svc.sql, dbs[1], load, "ss")
    figures("sigstop", stop_s=f"{cont_at - stopped_at:.1f}", bound_s=bound,
            max_request_s=f"{longest:.2f}", requests_during_stop=len(during), documented_500=len(errors),
            first_500_after_stop_s=f"{min(r[1] for r in errors) - stopped_at:.2f}" if errors else "none",
            last_500_after_stop_s=f"{max(r[1] for r in errors) - stopped_at:.2f}" if errors else "none",
            other_non_200=len(bad), signin=f"{signin[0][0]} in {signin[0][2]:.2f}s" if signin else "none",
            health_max_s=f"{max(t for _, t in health):.3f}" if health else "none",
            recovery_s=f"{recovered:.2f}" if recovered is not None else "never",
            batches_acked=acked, lost=lost, stored_unacked_batches=extra, crashed=not alive)


def check_sigterm(svc, work):
    dbs = new_dbs(svc)
    srv = Server(svc, work, "sigterm", dbs).start()
    load = Load(srv.port, "st", APP_KEY).start()
    time.sleep(3)
    # A request in progress: its head and half its body are sent before the signal.
    body = json.dumps(events_body("fault-st-slow", "st-slow")).encode()
    head = (f"POST /api/v1/events HTTP/1.1\r\nHost: fault\r\nContent-Type: application/json\r\n"
            f"X-App-Key: {APP_KEY}\r\nX-Forwarded-For: 10.98.0.1\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    slow = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    slow.sendall(head + body[: len(body) // 2])
    time.sleep(0.2)
    term_at = time.time()
    srv.signal(signal.SIGTERM)
    time.sleep(1.5)
    slow.sendall(body[len(body) // 2:])
    reply = b""
    try:
        while chunk := slow.recv(65536):
            reply += chunk
    except OSError:
        pass
    replied_at = time.time()
    slow.close()
    try:
        code = srv.proc.wait(15)
    except subprocess.TimeoutExpired:
        srv.proc.kill()
        code = srv.proc.wait()
    exited_at = time.time()
    load.stop()

    slow_status = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/1.1 ") else "none"
    expect(slow_status == "200", f"sigterm: the request in progress got {slow_status}: {reply[:200]!r}")
    expect(code == 0, f"sigterm: exit code {code}")
    expect(exited_at - term_at <= 10, f"sigterm: exit took {exited_at - term_at:.1f} s")
    before = [r for r in load.records if r[0] < term_at]
    cut_before = [r for r in before if r[3] != 200]
    expect(not cut_before, f"sigterm: {len(cut_before)} requests sent before the signal got no 200: "
           f"{[(r[2], r[3]) for r in cut_before[:3]]}")
    after = [r for r in load.records if r[0] >= term_at]
    fivexx = sum(1 for r in load.records if r[3] >= 500)
    expect(fivexx == 0, f"sigterm: {fivexx} replies 5xx")
    expect("Server stopped" in srv.log_text(), "sigterm: no \"Server stopped\" in the log")
    acked, lost, _, _ = ledger_check(svc.sql, dbs[1], load, "st")
    figures("sigterm", exit_code=code, exit_s=f"{exited_at - term_at:.2f}",
            exit_after_last_reply_s=f"{exited_at - replied_at:.2f}", in_progress_reply=slow_status,
            sent_before_signal=len(before), unanswered_before_signal=len(cut_before),
            answered_200_after_signal=sum(1 for r in after if r[3] == 200),
            refused_after_signal=sum(1 for r in after if r[3] == -1), fivexx=fivexx,
            batches_acked=acked, lost=lost)


def _wait_inside_minute(margin=20):
    # Fixed windows: stay clear of a window boundary for the next `margin` seconds.
    if time.time() % 60 > 60 - margin:
        time.sleep(60 - time.time() % 60 + 0.5)


def _ingest(port, path, xff, body):
    return request(port, "POST", path, body, {"X-App-Key": APP_KEY, "X-Forwarded-For": xff})[0]


def check_two(svc, work):
    dbs = new_dbs(svc)
    svc.redis("FLUSHALL")
    limits = {"events_per_min": 20, "heartbeat_per_min": 3}
    a = Server(svc, work, "two-a", dbs, limits)
    b = Server(svc, work, "two-b", dbs, limits)
    # A first start of both at once on empty databases: both migrate and seed the first admin.
    a.start(wait=False)
    b.start(wait=False)
    a.wait_ready()
    b.wait_ready()
    admins = svc.sql(f"SELECT COUNT(*) FROM `{dbs[0]}`.admins")[0][0]
    expect(admins == "1", f"two: {admins} admin accounts after a first start of both")
    a.stop()
    b.stop()
    # Then devices seen from twelve days ago on and no daily figures yet.
    svc.sql(f"USE `{dbs[1]}`; DELETE FROM daily_stats;"
            "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES "
            "('fault-two-old', NOW() - INTERVAL 12 DAY, NOW(), '9.9.9', 'Linux');")
    # Both start together: both run the daily job at once.
    a.start(wait=False)
    b.start(wait=False)
    a.wait_ready()
    b.wait_ready()
    ports = [a.port, b.port]
    time.sleep(2)
    rolled = rollup_writes([a.log_text(), b.log_text()])
    rows = svc.sql(f"SELECT date FROM `{dbs[1]}`.daily_stats ORDER BY date")
    expect(len(rows) == 12, f"two: {len(rows)} daily_stats rows, want 12")
    twice = {d: n for d, n in rolled.items() if n != 1}
    expect(len(rolled) == 12 and not twice, f"two: roll-up writes per day across both instances: {rolled}")

    # Rate limits: the (limit+1)th request of a window is refused whichever instance serves it.
    _wait_inside_minute()
    seq_ok = True
    for first, xff in ((0, "10.97.0.1"), (1, "10.97.0.2")):
        got = [_ingest(ports[(first + i) % 2], "/api/v1/events", xff, events_body("fault-two-rl", f"rl-{xff}-{i}"))
               for i in range(22)]
        seq_ok &= expect(got[:20] == [200] * 20 and got[20:] == [429, 429],
                         f"two: events limit 20 over both instances from {xff}: {got}")
        hb = [_ingest(ports[(first + i) % 2], "/api/v1/heartbeat", xff, {"device_id": "fault-two-rl"})
              for i in range(5)]
        seq_ok &= expect(hb == [200, 200, 200, 429, 429], f"two: heartbeat limit 3 over both instances: {hb}")
    # Concurrent: 60 requests from one address at once over both instances.
    results = []
    lock = threading.Lock()

    def burst(i):
        s = _ingest(ports[i % 2], "/api/v1/events", "10.97.0.3", events_body("fault-two-rl", f"rlc-{i}"))
        with lock:
            results.append(s)
    threads = [threading.Thread(target=burst, args=(i,)) for i in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    passed = results.count(200)
    expect(passed == 20 and results.count(429) == 40, f"two: concurrent burst passed {passed} of 60 (limit 20)")

    # Demo seeding and purging from both instances at once.
    token = login(a.port)
    auth = {"Authorization": f"Bearer {token}"}
    demo_bad = demo_rounds("two", ports, auth, svc.sql, dbs[1], lambda: svc.redis("GET", "demo:seeded_at"))
    a.stop()
    b.stop()
    figures("two", first_start_admins=admins, daily_rows=len(rows), rollup_writes=sum(rolled.values()), days_written_twice=len(twice),
            sequential_limits_hold=seq_ok, burst_passed=f"{passed}/60", burst_limit=20,
            demo_rounds=len(common.DEMO_ROUNDS), demo_inconsistent=demo_bad)


CHECKS = {"kill9": check_kill9, "redis": check_redis, "mariadb": check_mariadb, "sigstop": check_sigstop,
          "sigterm": check_sigterm, "two": check_two}


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    work = sys.argv[2]
    held = []

    def setup():
        held.append(Services(work))
        return held[0], work

    def teardown():
        for srv in servers:
            if srv.proc and srv.proc.poll() is None:
                srv.proc.kill()
                srv.proc.wait()
        for svc in held:
            svc.stop()
    return run_checks(CHECKS, sys.argv[3:] or list(CHECKS), "fault check", setup, teardown)


if __name__ == "__main__":
    sys.exit(main())
