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
  Module(pkg::mysql::DB& game_db, pkg::redis::Client& redis, const config::IngestConfig& cfg);

  // The device row upsert other domains report a client's device through (logged, never fails).
  Service& service() { return service_; }

  void AddRoutes(api::Routes& routes) override;

 private:
  pkg::redis::Client& redis_;
  const config::IngestConfig& cfg_;
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::ingest
