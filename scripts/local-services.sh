#!/usr/bin/env bash
# Private MariaDB and Redis for `make run`, on loopback, data under .local/ (kept between runs).
#   start   start both unless already running; first use initialises the data, the databases
#           (utf8mb4) and a user with a random password, recorded in .local/services.env (mode 600)
#   stop    stop both
# Ports: LOCAL_MYSQL_PORT (default 23306), LOCAL_REDIS_PORT (default 26379); the defaults
# sit below the kernel's ephemeral range so that outgoing connections never occupy them.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/services.sh
source "$HERE/lib/services.sh"
ROOT=$(cd "$HERE/.." && pwd)
LOCAL=$ROOT/.local
MDIR=$LOCAL/mysql
RDIR=$LOCAL/redis
ENV_FILE=$LOCAL/services.env

MYSQL_PORT=${LOCAL_MYSQL_PORT:-23306}
REDIS_PORT=${LOCAL_REDIS_PORT:-26379}
ADMIN_DATABASE=game_admin
GAME_DATABASE=game_data
DB_USER=backoffice

ensure_env_file() {
  mkdir -p "$LOCAL"
  if [[ ! -f $ENV_FILE ]]; then
    (
      umask 077
      {
        echo "LOCAL_DB_USER=$DB_USER"
        echo "LOCAL_DB_PASSWORD=$(svc_random_secret 24)"
        echo "LOCAL_REDIS_PASSWORD=$(svc_random_secret 24)"
      } >"$ENV_FILE"
    )
  fi
  # shellcheck disable=SC1090
  source "$ENV_FILE"
  # Ports may change between runs; the secrets never do.
  sed -i '/^LOCAL_MYSQL_PORT=/d; /^LOCAL_REDIS_PORT=/d' "$ENV_FILE"
  if svc_alive "$MDIR/mysqld.pid"; then MYSQL_PORT=$(awk -F= '$1=="port"{print $2}' "$MDIR/my.cnf"); fi
  if svc_alive "$RDIR/redis.pid"; then REDIS_PORT=$(awk '$1=="port"{print $2}' "$RDIR/redis.conf"); fi
  {
    echo "LOCAL_MYSQL_PORT=$MYSQL_PORT"
    echo "LOCAL_REDIS_PORT=$REDIS_PORT"
  } >>"$ENV_FILE"
}

start_mysql() {
  if svc_alive "$MDIR/mysqld.pid"; then return 0; fi
  mysql_write_conf "$MDIR" "$MYSQL_PORT"
  local fresh=0
  if ! mysql_initialised "$MDIR"; then
    mysql_install "$MDIR"
    fresh=1
  fi
  mysql_start "$MDIR"
  mysql_sql "$MDIR" "
    CREATE DATABASE IF NOT EXISTS \`$ADMIN_DATABASE\` CHARACTER SET utf8mb4;
    CREATE DATABASE IF NOT EXISTS \`$GAME_DATABASE\` CHARACTER SET utf8mb4;
    CREATE USER IF NOT EXISTS '$LOCAL_DB_USER'@'127.0.0.1' IDENTIFIED BY '$LOCAL_DB_PASSWORD';
    ALTER USER '$LOCAL_DB_USER'@'127.0.0.1' IDENTIFIED BY '$LOCAL_DB_PASSWORD';
    GRANT ALL PRIVILEGES ON \`$ADMIN_DATABASE\`.* TO '$LOCAL_DB_USER'@'127.0.0.1';
    GRANT ALL PRIVILEGES ON \`$GAME_DATABASE\`.* TO '$LOCAL_DB_USER'@'127.0.0.1';"
  if [[ $fresh == 1 ]]; then svc_log "MariaDB initialised under $MDIR"; fi
  svc_log "MariaDB on 127.0.0.1:$MYSQL_PORT"
}

start_redis() {
  if svc_alive "$RDIR/redis.pid"; then return 0; fi
  redis_write_conf "$RDIR" "$REDIS_PORT" "$LOCAL_REDIS_PASSWORD" "save 300 1" "dbfilename dump.rdb"
  redis_start "$RDIR"
  svc_log "Redis on 127.0.0.1:$REDIS_PORT"
}

case ${1:-} in
  start)
    ensure_env_file
    start_mysql
    start_redis
    ;;
  stop)
    redis_stop "$RDIR"
    mysql_stop "$MDIR"
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
