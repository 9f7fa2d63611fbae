"""What the fault checks share: the reply log, HTTP calls, the ledger clients and the ledger count,
the demo rounds and the check runner. Imported by fault.py (one server) and cluster.py (the
loopback cluster)."""

import http.client
import json
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BATCH = 20
STORE_FAILED = {"code": 500001, "message": "store failed"}
# The shipped database deadlines (configs/config.yaml), which the servers here keep: a statement
# of a request is stopped by the server at 10 s and given up by the client 1 s later.
STATEMENT_DEADLINE_S = 10 + 1

failures = []


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def expect(cond, msg):
    if not cond:
        failures.append(msg)
        log("FAIL: " + msg)
    return cond


def figures(name, **kv):
    log(f"figures: {name}: " + " ".join(f"{k}={v}" for k, v in kv.items()))


def bash(script, library, env=None, check=True):
    """Runs `script` with the shell functions of `library` (a file under scripts/lib) loaded."""
    r = subprocess.run(["bash", "-c", f"set -euo pipefail; source '{library}'; {script}"],
                       capture_output=True, text=True, env=env)
    if check and r.returncode != 0:
        raise RuntimeError(f"{script}: {r.stderr.strip()}")
    return r.stdout.strip()


def request(port, method, path, body=None, headers=None, timeout=15, raw=False):
    """One request on a new connection: (status, decoded JSON or None); the body's bytes instead
    of the JSON with raw."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = json.dumps(body).encode() if body is not None else None
        h = {"Content-Type": "application/json"} if data is not None else {}
        h.update(headers or {})
        conn.request(method, path, body=data, headers=h)
        resp = conn.getresponse()
        content = resp.read()
        if raw:
            return resp.status, content
        try:
            return resp.status, json.loads(content)
        except ValueError:
            return resp.status, None
    finally:
        conn.close()


def feedback(port, xff, app_key):
    """One feedback form without a screenshot: (status, envelope)."""
    boundary = "faultboundary7d1"
    fields = {"content": "fault check feedback", "device_id": "fault-fb", "category": "bug"}
    body = "".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
                   for k, v in fields.items()) + f"--{boundary}--\r\n"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.request("POST", "/api/v1/feedback", body=body.encode(),
                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                              "X-App-Key": app_key, "X-Forwarded-For": xff})
        resp = conn.getresponse()
        raw = resp.read()
        try:
            return resp.status, json.loads(raw)
        except ValueError:
            return resp.status, None
    finally:
        conn.close()


def login(port, phone, password):
    status, env = request(port, "POST", "/admin/api/auth/login", {"phone": phone, "password": password})
    if status != 200:
        raise RuntimeError(f"login answered {status} {env}")
    return env["data"]["token"]


def events_body(device, marker):
    return {"device_id": device, "session_id": marker, "app_version": "9.9.9", "platform": "Linux",
            "events": [{"name": "fault_event", "ts": i, "props": {"m": f"{marker}-{i}"}} for i in range(BATCH)]}


def acknowledged(status, env):
    return status == 200 and bool(env) and env.get("data", {}).get("accepted") == BATCH


_addresses_used = {}
_addresses_lock = threading.Lock()


def _next_address_block(client):
    with _addresses_lock:
        return _addresses_used.get(client, 0)


def _address_used(client, n):
    with _addresses_lock:
        _addresses_used[client] = max(_addresses_used.get(client, 0), n)


class Load:
    """Keep-alive clients sending event batches (every fourth request a heartbeat); each batch
    carries its marker in session_id and each event its own in props. Every reply is recorded:
    (sent, done, kind, status, envelope, marker); status -1 is a request that got no reply
    (connection refused or closed).

    Each client sends from its own forwarded address, or with fresh_addresses from a new one per
    request (to stay under the shipped per-address limits). A client sends at most one request per
    interval_s (none: as fast as answered). With retry a batch not acknowledged is
    sent again, same markers, until it is (for up to retry_grace_s after stop()); `retried` holds
    the markers sent more than once, `given_up` those never acknowledged."""

    def __init__(self, port, tag, app_key, clients=6, retry=False, fresh_addresses=False, retry_grace_s=20,
                 interval_s=0):
        self.port, self.tag, self.app_key, self.interval_s = port, tag, app_key, interval_s
        self.retry, self.fresh_addresses, self.retry_grace_s = retry, fresh_addresses, retry_grace_s
        self.records = []
        self.retried, self.given_up = set(), []
        self.stop_event = threading.Event()
        self.stopped_at = None
        self.threads = [threading.Thread(target=self._client, args=(c,), daemon=True) for c in range(clients)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopped_at = time.time()
        self.stop_event.set()
        for t in self.threads:
            t.join(self.retry_grace_s + 30)

    def _client(self, c):
        headers = {"Content-Type": "application/json", "X-App-Key": self.app_key,
                   "X-Forwarded-For": f"10.99.{c // 250}.{c % 250 + 1}"}
        conn = None
        seq = 0
        # Fresh addresses continue where the previous load's stopped: a check that follows another
        # within the same minute must not meet the heartbeat limit (2 a minute) of its addresses.
        sent_from = _next_address_block(c)
        device = f"fault-{self.tag}-{c}"
        while not self.stop_event.is_set():
            seq += 1
            if seq % 4 == 0:
                kind, marker, path = "heartbeat", None, "/api/v1/heartbeat"
                body = {"device_id": device, "app_version": "9.9.9"}
            else:
                kind, marker, path = "events", f"{self.tag}-{c}-{seq}", "/api/v1/events"
                body = events_body(device, marker)
            data = json.dumps(body).encode()
            attempts = 0
            while True:
                attempts += 1
                if self.fresh_addresses:
                    sent_from += 1
                    _address_used(c, sent_from)
                    headers["X-Forwarded-For"] = f"10.{100 + c}.{sent_from // 250 % 250}.{sent_from % 250 + 1}"
                sent = time.time()
                status, env = -1, None
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
                    conn.request("POST", path, body=data, headers=headers)
                    sent = time.time()
                    resp = conn.getresponse()
                    raw = resp.read()
                    status = resp.status
                    try:
                        env = json.loads(raw)
                    except ValueError:
                        env = None
                    if resp.will_close:
                        conn.close()
                        conn = None
                except (OSError, http.client.HTTPException):
                    if conn is not None:
                        conn.close()
                    conn = None
                self.records.append((sent, time.time(), kind, status, env, marker))
                if status == -1:
                    time.sleep(0.05)
                if self.interval_s:
                    time.sleep(max(0.0, sent + self.interval_s - time.time()))
                if kind != "events" or not self.retry or acknowledged(status, env):
                    break
                if self.stop_event.is_set() and time.time() - self.stopped_at > self.retry_grace_s:
                    self.given_up.append(marker)
                    break
                self.retried.add(marker)
                # Refused outright (a 4xx other than a rate limit): sending it again changes nothing.
                if 400 <= status < 500 and status != 429:
                    self.given_up.append(marker)
                    break
                time.sleep(0.05)
        if conn is not None:
            conn.close()

    def acked(self):
        return [r[5] for r in self.records if r[2] == "events" and acknowledged(r[3], r[4])]


def stored_batches(sql, game_db, tag):
    """Per batch marker: (events stored, distinct event markers among them). `sql` runs a query
    and returns its rows."""
    rows = sql(f"SELECT session_id, COUNT(*), COUNT(DISTINCT JSON_UNQUOTE(JSON_EXTRACT(props, '$.m'))) "
               f"FROM `{game_db}`.events WHERE device_id LIKE 'fault-{tag}-%' GROUP BY session_id")
    return {r[0]: (int(r[1]), int(r[2])) for r in rows}


def ledger_check(sql, game_db, load, tag):
    """Every batch answered 200 is in the database, complete. Events carry no id the server could
    de-duplicate on, so a batch sent again after an attempt that was stored but not answered is
    stored twice: that is allowed only for a batch the client sent more than once, and counted.
    (acked, lost, unacked_stored, stored_again)."""
    acked = load.acked()
    stored = stored_batches(sql, game_db, tag)
    lost = [m for m in acked if stored.get(m, (0, 0))[1] < BATCH]
    torn = [m for m, (n, distinct) in stored.items() if distinct != BATCH or n % BATCH != 0]
    again = [m for m, (n, _) in stored.items() if n > BATCH]
    unexplained = [m for m in again if m not in load.retried]
    unacked_stored = len(set(stored) - set(acked))
    expect(not lost, f"{len(lost)} acknowledged batches missing or incomplete, e.g. {lost[:3]}")
    expect(not torn, f"{len(torn)} batches stored in part, e.g. {[(m, stored[m]) for m in torn[:3]]}")
    expect(not unexplained, f"{len(unexplained)} batches stored more than once though sent once, e.g. "
           f"{[(m, stored[m]) for m in unexplained[:3]]}")
    return len(acked), len(lost), unacked_stored, len(again)


def wait_stopped(pid, timeout=5):
    """True once every thread of `pid` is stopped by a signal."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        states = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        if states and all(st == "T" for st in states):
            return True
        time.sleep(0.01)
    return False


def rollup_writes(log_texts):
    """Per day, how many "daily_stats: rolled up" entries the servers' logs hold."""
    rolled = {}
    for text in log_texts:
        for line in text.splitlines():
            if "daily_stats: rolled up " in line:
                day = line.split("daily_stats: rolled up ", 1)[1][:10]
                rolled[day] = rolled.get(day, 0) + 1
    return rolled


def demo_state(sql, game_db):
    q = lambda t: int(sql(f"SELECT COUNT(*) FROM `{game_db}`.{t} WHERE device_id LIKE 'demo-%'")[0][0])
    return {t: q(t) for t in ("devices", "daily_active", "events", "feedbacks")}


DEMO_ROUNDS = [("POST", "POST"), ("DELETE", "DELETE"), ("POST", "POST"), ("POST", "DELETE"), ("DELETE", "POST"),
               ("POST", "POST")]


def demo_rounds(name, ports, auth, sql, game_db, seeded_marker):
    """Seeding and purging sent to two servers at once, round after round: after each, one whole
    demo set (with its Redis marker) or none. `seeded_marker()` reads the marker. Returns the
    number of inconsistent rounds or failed calls."""
    bad = 0
    expected = None
    for ma, mb in DEMO_ROUNDS:
        out = [None, None]

        def call(i, method):
            out[i] = request(ports[i], method, "/admin/api/demo-data", headers=auth, timeout=60)
        ts = [threading.Thread(target=call, args=(0, ma)), threading.Thread(target=call, args=(1, mb))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        for (st, env), m in zip(out, (ma, mb)):
            bad += not expect(st == 200, f"{name}: demo {m} answered {st} {env}")
            if m == "POST" and st == 200:
                expected = env["data"]["events"]
        state = demo_state(sql, game_db)
        marker = seeded_marker()
        empty = all(v == 0 for v in state.values())
        full = (state["devices"] == 42 and state["feedbacks"] == 6 and state["events"] == expected
                and state["daily_active"] > 0)
        consistent = (empty and not marker) or (full and marker)
        bad += not expect(consistent, f"{name}: after demo {ma} + {mb}: {state}, marker {marker!r}")
    return bad


def run_checks(checks, names, what, setup, teardown):
    """Runs the named checks in order, each with the arguments setup() returned, each timed; a broken step fails
    its check and the others still run. teardown() runs whatever happened. The exit code."""
    unknown = [n for n in names if n not in checks]
    if unknown:
        print(f"unknown check(s) {unknown}; known: {' '.join(checks)}", flush=True)
        return 2
    started = time.time()
    try:
        ctx = setup()
        for name in names:
            log(f"check {name}")
            t0 = time.time()
            try:
                checks[name](*ctx)
            except Exception as e:  # a broken step fails the check, the others still run
                expect(False, f"{name}: {type(e).__name__}: {e}")
            log(f"check {name} done in {time.time() - t0:.1f} s")
    finally:
        teardown()
    log(f"all checks in {time.time() - started:.1f} s")
    if failures:
        print(f"\n{len(failures)} {what}(s) failed:", file=sys.stderr)
        for f in failures:
            print("  - " + f, file=sys.stderr)
        return 1
    print(f"\nall {what}s passed", flush=True)
    return 0
