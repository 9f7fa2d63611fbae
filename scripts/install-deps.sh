#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need (the tests' Galera cluster
# too); silent when all are present.
# With the argument "cluster" also those of `make cluster` (scripts/cluster.sh).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libmariadb-dev libhiredis-dev libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev
  libssl-dev zlib1g-dev libcrypt-dev libcctz-dev tzdata libicu-dev
  libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev
  mariadb-server mariadb-client galera-4 rsync redis-server redis-sentinel
  python3 python3-jwt python3-bcrypt python3-prometheus-client apache2-utils curl openssl
  nodejs npm chromium fonts-wqy-zenhei
)
if [[ ${1:-} == cluster ]]; then
  PACKAGES+=(haproxy socat iproute2)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The machine image may ship node/npm outside Debian's packages; count them as present then.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts packaged servers on install; the project runs its own private instances.
for svc in mariadb redis-server redis-sentinel haproxy; do
  $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
