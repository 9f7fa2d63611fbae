// Waiting for SIGINT/SIGTERM: installed only when the process is ready to shut down in order.
#pragma once

namespace cmd::server {

// Installs handlers for SIGINT and SIGTERM and blocks until the first one arrives. Later
// signals are swallowed, so a second Ctrl-C cannot cut the graceful stop short.
void WaitForStopSignal();

}  // namespace cmd::server
