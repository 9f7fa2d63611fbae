// The change log domain as the application builds it: the super admins' list route and the
// recorder other domains hand their changes to.
#pragma once

#include "internal/api/module.h"
#include "internal/audit/handler.h"
#include "internal/audit/repository.h"
#include "internal/audit/service.h"
#include "pkg/mysql/mysql.h"

namespace internal::audit {

class Module : public api::Module {
 public:
  // `admin_db` must outlive the module; `labels` read other domains' values in the export.
  explicit Module(pkg::mysql::DB& admin_db, DetailLabels labels = {})
      : repo_(admin_db), service_(repo_, std::move(labels)), handler_(service_) {}

  void AddRoutes(api::Routes& routes) override;

  // Records after the fact; valid while the module lives.
  Recorder recorder() {
    return [s = &service_](Entry e) { s->Record(std::move(e)); };
  }

 private:
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::audit
