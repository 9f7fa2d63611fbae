// Shared by the benches that time admin routes in process: their stores from the command line,
// and signed-in calls through the router and the handlers (no sockets).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "internal/api/router.h"
#include "internal/api/routes.h"
#include "internal/database/migrate.h"
#include "pkg/auth/jwt.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace bench {

[[noreturn]] inline void Fail(const char* what, const pkg::errors::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::exit(1);
}

inline void Must(const char* what, const pkg::errors::Error& err) {
  if (err.failed()) Fail(what, err);
}

template <class R>
void MustOK(const char* what, const R& r) {
  if (!r.ok()) Fail(what, r.error());
}

// How long `fn` took, in milliseconds.
inline double Ms(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Stores {
  std::shared_ptr<pkg::mysql::DB> db;
  std::shared_ptr<pkg::redis::Client> redis;
};

// The game database named by argv[1] to argv[5] (host, port, user, password, database) with
// `conns` connections, migrated and its statement log off, and Redis at argv[6].
inline Stores OpenStores(char** argv, int conns) {
  pkg::mysql::Options mo;
  mo.host = argv[1];
  mo.port = std::atoll(argv[2]);
  mo.username = argv[3];
  mo.password = argv[4];
  mo.database = argv[5];
  mo.max_open_conns = conns;
  mo.max_idle_conns = conns;
  auto db = pkg::mysql::Open(mo);
  if (!db.ok()) Fail("mysql", db.error());
  pkg::redis::Options ro;
  ro.addr = argv[6];
  auto redis = pkg::redis::New(ro);
  if (!redis.ok()) Fail("redis", redis.error());
  if (auto err = internal::database::AutoMigrateGame(*db.value()); err.failed()) Fail("migrate", err);
  db.value()->SetStatementLog(false);
  return {db.value(), redis.value()};
}

// A router whose admin routes see a signed-in super admin; the bench adds the routes it times.
class AdminCalls {
 public:
  AdminCalls()
      : jwt_(pkg::auth::NewJWT("bench-secret", 1)),
        engine_(internal::api::NewEngine("error")),
        routes_(*engine_, jwt_, [](uint64_t id) -> pkg::errors::Result<internal::api::Principal> {
          return internal::api::Principal{id, "bench", "13900000000", 1, true};
        }),
        token_(jwt_.Generate(1, "13900000000", int8_t{1}).value()) {}

  internal::api::Routes& routes() { return routes_; }

  // The reply body's size; exits unless the reply is 200 with code 0.
  size_t Call(const char* method, const std::string& path, const std::string& query = "") {
    pkg::httpx::Request req;
    req.method = method;
    req.path = path;
    req.raw_query = query;
    req.client_ip = "127.0.0.1";
    req.headers.Add("Authorization", "Bearer " + token_);
    const auto plan = engine_->Route(req);
    auto res = engine_->Serve(plan, std::move(req));
    if (res.status != 200 || res.body.find("\"code\":0") == std::string::npos) {
      std::fprintf(stderr, "%s %s?%s: %d %s\n", method, path.c_str(), query.c_str(), res.status, res.body.c_str());
      std::exit(1);
    }
    return res.body.size();
  }

 private:
  pkg::auth::JWT jwt_;
  std::shared_ptr<internal::api::Engine> engine_;
  internal::api::Routes routes_;
  std::string token_;
};

}  // namespace bench
