// The client ingest domain as the application builds it: events and heartbeats.
#pragma once

#include "internal/api/module.h"
#include "internal/config/config.h"
#include "internal/ingest/handler.h"
#include "internal/ingest/repository.h"
#include "internal/ingest/service.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::ingest {

class Module : public api::Module {
 public:
  // `game_db`, `redis` and `cfg` (the ingest section) must outlive the module.
  Module(pkg::mysql::DB& game_db, pkg::redis::Client& redis, const config::IngestConfig& cfg)
      : redis_(redis), cfg_(cfg), repo_(game_db), service_(repo_, redis), handler_(service_) {}

  // For other domains that report a client's device (Service::RecordDevice).
  Service& service() { return service_; }
  const Counts& counts() { return handler_.counts(); }

  void AddRoutes(api::Routes& routes) override;

 private:
  pkg::redis::Client& redis_;
  const config::IngestConfig& cfg_;
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::ingest
