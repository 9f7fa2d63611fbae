#!/usr/bin/env bash
# Builds the web console into web/dist, only when its sources or lock file changed since the last
# build; installs its packages from the lock file (npm's cache first, so no network is needed once
# they were fetched).
set -euo pipefail
cd "$(dirname "$0")/../web"

command -v npm >/dev/null || { echo "build-web: npm not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

lock_hash=$(sha256sum package-lock.json | cut -c1-64)
if [[ ! -f node_modules/.lock-hash || $(cat node_modules/.lock-hash) != "$lock_hash" ]]; then
  echo "build-web: installing the console's packages" >&2
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error >&2
  echo "$lock_hash" >node_modules/.lock-hash
fi

# Everything the bundle is made from; tests are not.
sources_hash=$( { find src public -type f ! -name '*.test.*' 2>/dev/null; echo index.html vite.config.js package.json package-lock.json | tr ' ' '\n'; } |
  LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-64)
if [[ -f dist/index.html && -f .build-stamp && $(cat .build-stamp) == "$sources_hash" ]]; then exit 0; fi

rm -f .build-stamp
echo "build-web: building the console" >&2
npx --no-install vite build --logLevel warn >&2
echo "$sources_hash" >.build-stamp
