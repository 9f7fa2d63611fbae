// End-to-end fixture: a configuration on the test MariaDB and Redis, the real server started on it.
#pragma once

#include <memory>
#include <string>

#include "internal/database/testing/fixtures.h"
#include "tests/support/process.h"

namespace tests::support {

class ServerProcessTest : public internal::database::testing::MySQLTest {
 protected:
  void SetUp() override;

  // A YAML configuration on this test's admin and game databases and the test Redis, with a
  // free port; `extra` holds further top-level YAML that replaces whole sections.
  std::string WriteConfig(const std::string& server_section = "",
                          const std::string& extra = "");
  // Starts the server on `config_path` and waits for its banner; nullptr (and a test failure)
  // when it does not come up.
  std::unique_ptr<Process> Start(const std::string& config_path, Process::Options opts = {});

  int port() const { return port_; }
  const internal::config::MySQLConfig& game() const { return game_; }

 private:
  int port_ = 0;
  internal::config::MySQLConfig game_;
};

// One HTTP/1.1 exchange on a new connection to 127.0.0.1:port; "" when the connection failed.
std::string HttpExchange(int port, const std::string& raw_request);

}  // namespace tests::support
