// A webhook receiver for tests: an HTTP/1.1 listener on 127.0.0.1 that records each request and
// answers it as told (a status, after a delay, or by closing at once).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tests::support {

struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class Receiver {
 public:
  Receiver();  // listening on a free loopback port
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/hook") const;

  // How later requests are answered.
  void Answer(int status, std::string extra_headers = "", std::string body = "ok");
  void Delay(std::chrono::milliseconds delay);
  void CloseAtOnce(bool close);

  std::vector<Received> Requests();
  // Waits up to `timeout` for at least `n` requests; true when they came.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout);

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> requests_;
  int status_ = 200;
  std::string extra_headers_;
  std::string body_ = "ok";
  std::chrono::milliseconds delay_{0};
  bool close_ = false;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

}  // namespace tests::support
