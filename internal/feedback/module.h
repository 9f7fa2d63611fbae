// The player feedback domain as the application builds it: submission and review.
#pragma once

#include "internal/api/module.h"
#include "internal/config/config.h"
#include "internal/feedback/handler.h"
#include "internal/feedback/repository.h"
#include "internal/feedback/service.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::feedback {

class Module : public api::Module {
 public:
  // `cfg` is the ingest section (application key, rate limit, upload directory, screenshot
  // size); it, `game_db` and `redis` must outlive the module.
  // `record` receives status changes and notes for the change log.
  Module(pkg::mysql::DB& game_db, pkg::redis::Client& redis, const config::IngestConfig& cfg,
         DeviceRecorder record_device, audit::Recorder record = {})
      : redis_(redis),
        cfg_(cfg),
        repo_(game_db),
        service_(repo_, ScreenshotStore(cfg.UploadDir, cfg.MaxScreenshotKB), std::move(record_device)),
        handler_(service_, std::move(record)) {}

  const Counts& counts() { return handler_.counts(); }

  void AddRoutes(api::Routes& routes) override;

 private:
  pkg::redis::Client& redis_;
  const config::IngestConfig& cfg_;
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::feedback
