// Waiting for SIGINT/SIGTERM: installed only when the process is ready to shut down in order.
#pragma once

namespace cmd::server {

// Installs handlers for SIGINT and SIGTERM: from then on the first one is kept for
// WaitForStopSignal, later ones are swallowed, so a second Ctrl-C cannot cut the graceful stop
// short. Call it before the server starts listening: a signal that comes once requests are served
// must stop it in order, not kill it.
void InstallStopSignal();
// Blocks until the first signal since InstallStopSignal (at once when it came already).
void WaitForStopSignal();

}  // namespace cmd::server
