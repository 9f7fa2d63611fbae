// Test-only: a MySQL handle that fails chosen statements and passes the rest to a real one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/mysql/mysql.h"

namespace internal::auth::testing {

class FaultyDB : public pkg::mysql::DB {
 public:
  explicit FaultyDB(std::shared_ptr<pkg::mysql::DB> real) : real_(std::move(real)) {}

  // Statements containing `part` fail with a database error.
  void Fail(std::string part) { fail_.push_back(std::move(part)); }
  // Lookups containing `part` find no row, whatever the table holds.
  void Hide(std::string part) { hide_.push_back(std::move(part)); }
  // The next statement containing `part` fails as one that lost to a concurrent transaction
  // (pkg::mysql::ErrConflict), once; also inside transactions.
  void LoseOnce(std::string part) {
    std::lock_guard lock(losses_->mu);
    losses_->parts.push_back(std::move(part));
  }

  static const pkg::errors::Error& Broken() {
    static const auto err = pkg::errors::Error::New("Lost connection to server during query");
    return err;
  }

  pkg::errors::Result<pkg::mysql::ExecResult> Exec(std::string_view sql,
                                                   const std::vector<pkg::mysql::Value>& args) override {
    if (Matches(fail_, sql)) return Broken();
    if (Lost(sql)) {
      return pkg::errors::Error::Wrap("Error 1213 (40001): Deadlock found when trying to get lock",
                                      pkg::mysql::ErrConflict);
    }
    return real_->Exec(sql, args);
  }
  pkg::errors::Result<std::vector<pkg::mysql::Row>> Query(
      std::string_view sql, const std::vector<pkg::mysql::Value>& args) override {
    if (Matches(fail_, sql)) return Broken();
    if (Matches(hide_, sql)) return std::vector<pkg::mysql::Row>{};
    return real_->Query(sql, args);
  }
  pkg::errors::Result<pkg::mysql::Row> QueryRow(std::string_view sql,
                                                const std::vector<pkg::mysql::Value>& args) override {
    ++row_reads_;
    if (Matches(fail_, sql)) return Broken();
    if (Matches(hide_, sql)) return pkg::mysql::ErrNoRows;
    return real_->QueryRow(sql, args);
  }
  pkg::errors::Error Ping(std::chrono::milliseconds deadline) override { return real_->Ping(deadline); }
  void SetStatementLog(bool enabled) override { real_->SetStatementLog(enabled); }
  // The real transaction, its statements under the same rules.
  using pkg::mysql::DB::Transaction;
  pkg::errors::Error Transaction(const std::function<pkg::errors::Error(pkg::mysql::DB& tx)>& body,
                                 pkg::mysql::Retry retry) override {
    return real_->Transaction([&](pkg::mysql::DB& tx) {
      FaultyDB view(std::shared_ptr<pkg::mysql::DB>(&tx, [](pkg::mysql::DB*) {}));
      view.fail_ = fail_;
      view.hide_ = hide_;
      view.losses_ = losses_;
      auto err = body(view);
      row_reads_ += view.row_reads_;
      return err;
    }, retry);
  }

  // Single-row reads (account lookups) so far.
  int row_reads() const { return row_reads_; }

 private:
  static bool Matches(const std::vector<std::string>& parts, std::string_view sql) {
    for (const auto& p : parts) {
      if (sql.find(p) != std::string_view::npos) return true;
    }
    return false;
  }

  bool Lost(std::string_view sql) {
    std::lock_guard lock(losses_->mu);
    auto& parts = losses_->parts;
    for (auto it = parts.begin(); it != parts.end(); ++it) {
      if (sql.find(*it) != std::string_view::npos) {
        parts.erase(it);
        return true;
      }
    }
    return false;
  }

  struct Losses {
    std::mutex mu;
    std::vector<std::string> parts;
  };

  std::shared_ptr<pkg::mysql::DB> real_;
  std::vector<std::string> fail_;
  std::vector<std::string> hide_;
  std::shared_ptr<Losses> losses_ = std::make_shared<Losses>();
  std::atomic<int> row_reads_{0};
};

}  // namespace internal::auth::testing
