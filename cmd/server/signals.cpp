// Stop-signal wait through a self-pipe: the handler only writes one byte, once.
#include "cmd/server/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cmd::server {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_signalled{false};

void OnSignal(int) {
  // Only the first signal writes its byte; later ones return at once, so the reader never sees
  // more than one.
  if (g_signalled.exchange(true)) return;
  // Saved and restored because the write may change errno for the code the signal interrupted.
  const int saved = errno;
  char b = 1;
  (void)::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void InstallStopSignal() {
  // If the pipe cannot be made, no handler is installed and g_pipe[0] stays -1, so
  // WaitForStopSignal returns at once.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void WaitForStopSignal() {
  if (g_pipe[0] < 0) return;
  char b;
  // Retries only reads interrupted by a signal; a byte, end of file or any other error ends the
  // wait.
  while (::read(g_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace cmd::server
