#!/usr/bin/env python3
"""The new-devices chart over 366 days on the test MariaDB: one statement per day (366 round
trips) against one statement joining the days as a derived table, on 100,000 devices.

    eval "$(scripts/test-services.sh start /tmp/bench-svc)"; bench/chart_days.py [DEVICES=100000]
"""
import datetime
import os
import random
import subprocess
import sys
import time

env = os.environ
DEVICES = int(sys.argv[1]) if len(sys.argv) > 1 else 100000


def sql(text, db=None):
    args = ['mariadb', '-h', env['TEST_MYSQL_HOST'], '-P', env['TEST_MYSQL_PORT'],
            '-u', env['TEST_MYSQL_USER'], '-p' + env['TEST_MYSQL_PASSWORD'], '-N', '-B']
    if db:
        args.append(db)
    return subprocess.run(args, input=text, capture_output=True, text=True, check=True).stdout


sql("DROP DATABASE IF EXISTS bench_chart; CREATE DATABASE bench_chart CHARACTER SET utf8mb4;")
try:
    sql("CREATE TABLE devices (device_id varchar(64) PRIMARY KEY, first_seen datetime(3), "
        "last_seen datetime(3), app_version varchar(32), platform varchar(32));", 'bench_chart')
    random.seed(1)
    start = datetime.datetime(2024, 1, 1)
    rows = []
    for i in range(DEVICES):
        t = start + datetime.timedelta(seconds=random.randint(0, 366 * 86400))
        platform = random.choice(['Android', 'iOS', 'UnityEditor'])
        rows.append(f"('d{i}','{t:%Y-%m-%d %H:%M:%S}.000',NULL,'1.2.0','{platform}')")
    for k in range(0, len(rows), 5000):
        sql("INSERT INTO devices VALUES " + ",".join(rows[k:k + 5000]) + ";", 'bench_chart')
    days = [start + datetime.timedelta(days=d) for d in range(366)]
    per_day = "".join(
        f"SELECT COUNT(*) FROM devices WHERE platform NOT LIKE '%Editor' AND first_seen BETWEEN "
        f"'{d:%Y-%m-%d} 00:00:00.000' AND '{d:%Y-%m-%d} 23:59:59.999';\n" for d in days)
    grouped = ("SELECT d.i, COUNT(*) FROM (" + " UNION ALL ".join(
        f"SELECT {i} AS i, CAST('{d:%Y-%m-%d} 00:00:00.000' AS DATETIME(3)) AS lo, "
        f"CAST('{d:%Y-%m-%d} 23:59:59.999' AS DATETIME(3)) AS hi" for i, d in enumerate(days)) +
        ") AS d JOIN devices ON devices.first_seen BETWEEN d.lo AND d.hi "
        "WHERE devices.platform NOT LIKE '%Editor' GROUP BY d.i;\n")
    for name, text in [('per day', per_day), ('grouped', grouped)] * 2:
        t = time.time()
        out = sql(text, 'bench_chart')
        values = [int(line.split()[-1]) for line in out.strip().split('\n')]
        print(f"{name:8} {time.time() - t:6.2f} s  rows {len(values)}  sum {sum(values)}")
finally:
    sql("DROP DATABASE IF EXISTS bench_chart;")
