#!/usr/bin/env bash
# Starts the server with the local configuration under .local/ (generated on first use).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
mkdir -p .local
if [[ -x scripts/local-services.sh ]]; then scripts/local-services.sh start; fi
scripts/local-config.sh
exec "$BUILD_DIR/bin/server" -config .local/config.yaml
