# Shell functions for private MariaDB and Redis instances on loopback (sourced, not run).
# Every instance lives in one directory: configuration, data, socket, pid file and log.
# Messages go to standard error so that callers may keep standard output for themselves.

svc_log() { echo "services: $*" >&2; }

svc_alive() {  # pidfile
  [[ -f $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null
}

# A loopback TCP port no socket uses, picked at random below the kernel's ephemeral range
# (32768 and up here): a busy machine's outgoing connections otherwise hold the port a server
# wants to bind, even after they closed (TIME-WAIT).
svc_port_unused() {
  if command -v ss >/dev/null; then
    [[ -z $(ss -Htan "( sport = :$1 )" 2>/dev/null) ]]
  else
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

svc_free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    if svc_port_unused "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

svc_random_secret() {  # length
  head -c 96 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "${1:-24}"
}

# mysql_write_conf DIR PORT EXTRA... : the server's only option file. mariadbd runs as
# SVC_MYSQLD_USER when set, else as the caller.
mysql_write_conf() {
  local dir=$1 port=$2
  shift 2
  mkdir -p "$dir/data" "$dir/tmp"
  {
    echo "[mysqld]"
    echo "user=${SVC_MYSQLD_USER:-$(id -un)}"
    echo "datadir=$dir/data"
    echo "socket=$dir/mysqld.sock"
    echo "pid-file=$dir/mysqld.pid"
    echo "log-error=$dir/mysqld.err"
    # Internal temporary tables stay out of /tmp, where clean-ups of other programs can reach them.
    echo "tmpdir=$dir/tmp"
    echo "port=$port"
    echo "bind-address=127.0.0.1"
    echo "skip-name-resolve"
    echo "skip-log-bin"
    # A bare mariadbd defaults to latin1; Chinese text needs utf8mb4.
    echo "character-set-server=utf8mb4"
    echo "collation-server=utf8mb4_general_ci"
    echo "innodb_buffer_pool_size=128M"
    for opt in "$@"; do echo "$opt"; done
    echo "[client]"
    echo "socket=$dir/mysqld.sock"
    echo "user=$(id -un)"
  } >"$dir/my.cnf"
}

mysql_initialised() { [[ -d $1/data/mysql ]]; }

mysql_install() {  # DIR
  svc_log "initialising MariaDB data in $1/data"
  mariadb-install-db --defaults-file="$1/my.cnf" --auth-root-authentication-method=socket \
    --auth-root-socket-user="$(id -un)" --skip-test-db >"$1/install.log" 2>&1 || {
    cat "$1/install.log" >&2
    return 1
  }
}

# mysql_start DIR: starts mariadbd in the background and waits until it answers.
mysql_start() {
  local dir=$1
  if svc_alive "$dir/mysqld.pid"; then return 0; fi
  setsid mariadbd --defaults-file="$dir/my.cnf" </dev/null >>"$dir/mysqld.out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 120); do
    if mariadb-admin --defaults-file="$dir/my.cnf" ping >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      svc_log "mariadbd exited at start; see $dir/mysqld.err"
      tail -5 "$dir/mysqld.err" >&2 || true
      return 1
    fi
    sleep 0.25
  done
  svc_log "mariadbd did not answer within 30 s"
  return 1
}

# mysql_sql DIR SQL: runs statements as the instance's administrator (socket login).
mysql_sql() {
  mariadb --defaults-file="$1/my.cnf" -N -B -e "$2"
}

svc_stop_pidfile() {  # pidfile name
  local pidfile=$1 name=$2 pid
  svc_alive "$pidfile" || return 0
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  svc_log "$name (pid $pid) did not stop in 30 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
}

mysql_stop() { svc_stop_pidfile "$1/mysqld.pid" mariadbd; }

# redis_write_conf DIR PORT PASSWORD EXTRA...: mode 600, since it may hold the password.
redis_write_conf() {
  local dir=$1 port=$2 password=$3
  shift 3
  mkdir -p "$dir"
  (
    umask 077
    {
      echo "port $port"
      echo "bind 127.0.0.1"
      echo "dir $dir"
      echo "pidfile $dir/redis.pid"
      echo "logfile $dir/redis.log"
      echo "daemonize yes"
      [[ -n $password ]] && echo "requirepass $password"
      for opt in "$@"; do echo "$opt"; done
    } >"$dir/redis.conf"
  )
}

redis_start() {  # DIR [ARGS...], e.g. --sentinel
  local dir=$1 port
  shift
  if svc_alive "$dir/redis.pid"; then return 0; fi
  port=$(awk '$1=="port"{print $2}' "$dir/redis.conf")
  redis-server "$dir/redis.conf" "$@" >/dev/null 2>&1 || {
    svc_log "redis-server failed to start; see $dir/redis.log"
    return 1
  }
  for _ in $(seq 1 80); do
    if svc_alive "$dir/redis.pid" && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.25
  done
  svc_log "redis-server did not come up; see $dir/redis.log"
  tail -5 "$dir/redis.log" >&2 || true
  return 1
}

redis_stop() { svc_stop_pidfile "$1/redis.pid" redis-server; }
