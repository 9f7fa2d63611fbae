# The one writer of the server's YAML configuration for the local scripts (sourced, not run).
#
# config_write FILE writes FILE (mode 600) from these variables:
#   CFG_COMMENT            first line, without the "# "
#   CFG_PORT               server.port
#   CFG_TRUSTED_PROXIES    server.trusted_proxies as a YAML flow list, e.g. [] or ["127.0.0.1"]
#   CFG_DB_HOST CFG_DB_PORT CFG_DB_USER CFG_DB_PASSWORD    both databases (game_admin, game_data)
#   CFG_DB_HOSTS                                           or, when set (a YAML flow list of
#                                                          host:port), the nodes of a cluster
#   CFG_REDIS_ADDR CFG_REDIS_PASSWORD                      redis: one server
#   CFG_REDIS_SENTINELS CFG_REDIS_MASTER_NAME              or, when CFG_REDIS_SENTINELS (a YAML
#                                                          flow list) is set, its Sentinels
#   CFG_JWT_SECRET CFG_ADMIN_PHONE CFG_ADMIN_PASSWORD CFG_APP_KEY CFG_UPLOAD_DIR
#   CFG_EVENTS_PER_MIN CFG_HEARTBEAT_PER_MIN   optional: the ingest limits (default 10 and 2);
#                                              load benches and fault checks raise them
# Where the server finds its databases and Redis is written by config_db_block and
# config_redis_block only.

config_db_block() {  # database max_open max_idle
  if [[ -n ${CFG_DB_HOSTS:-} ]]; then
    echo "  hosts: $CFG_DB_HOSTS"
  else
    echo "  host: $CFG_DB_HOST"
    echo "  port: $CFG_DB_PORT"
  fi
  cat <<YAML
  database: $1
  username: "$CFG_DB_USER"
  password: "$CFG_DB_PASSWORD"
  max_open_conns: $2
  max_idle_conns: $3
YAML
}

config_redis_block() {
  if [[ -n ${CFG_REDIS_SENTINELS:-} ]]; then
    echo "  sentinels: $CFG_REDIS_SENTINELS"
    echo "  master_name: \"$CFG_REDIS_MASTER_NAME\""
  else
    echo "  addr: $CFG_REDIS_ADDR"
  fi
  echo "  password: \"$CFG_REDIS_PASSWORD\""
  echo "  db: 0"
  echo "  pool_size: 20"
}

config_write() {  # FILE
  (
    umask 077
    {
      echo "# $CFG_COMMENT"
      echo "server:"
      echo "  port: $CFG_PORT"
      echo "  log_level: info"
      echo '  tls_cert: ""'
      echo '  tls_key: ""'
      echo "  timezone: Asia/Shanghai"
      echo "  trusted_proxies: $CFG_TRUSTED_PROXIES"
      echo "admin_db:"
      config_db_block game_admin 20 5
      echo "game_db:"
      config_db_block game_data 50 10
      echo "redis:"
      config_redis_block
      echo "jwt:"
      echo "  secret: \"$CFG_JWT_SECRET\""
      echo "  expire_hours: 24"
      echo "init_admin:"
      echo "  name: admin"
      echo "  phone: \"$CFG_ADMIN_PHONE\""
      echo "  password: \"$CFG_ADMIN_PASSWORD\""
      echo "ingest:"
      echo "  app_key: \"$CFG_APP_KEY\""
      echo "  upload_dir: $CFG_UPLOAD_DIR"
      echo "  max_screenshot_kb: 2048"
      echo "  events_per_min: ${CFG_EVENTS_PER_MIN:-10}"
      echo "  feedback_per_10min: 5"
      echo "  heartbeat_per_min: ${CFG_HEARTBEAT_PER_MIN:-2}"
      echo "  events_retention_days: 90"
    } >"$1"
  )
  chmod 600 "$1"
}
