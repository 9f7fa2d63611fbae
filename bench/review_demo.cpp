// Demo seeding and purging, and the feedback list with a keyword over a large table: each through
// the router and handlers, beside the same statements run directly on the same pool.
// Usage: bench_review_demo HOST PORT USER PASSWORD DATABASE REDIS_ADDR [ROUNDS] [ROWS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/admin_calls.h"
#include "internal/app/app.h"
#include "internal/dashboard/service.h"
#include "internal/derived/dirty.h"
#include "internal/database/redis_keys.h"
#include "internal/database/migrate.h"
#include "internal/demo/generate.h"
#include "internal/demo/model.h"
#include "internal/demo/module.h"
#include "internal/feedback/module.h"
#include "pkg/logger/logger.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"
#include "pkg/timex/timex.h"

namespace {

using pkg::mysql::Value;

using bench::Ms;
using bench::Must;
using bench::MustOK;

// Takes its own copy, so the caller's samples stay in order. With an even count it returns the
// upper middle value, e.g. index 2 of 4, and 0 for no samples.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Returns head, then n copies of row joined by commas, then tail. For example, head "V ", row
// "(?,?)" and n=2 give "V (?,?),(?,?)".
std::string MultiRow(std::string_view head, std::string_view row, size_t n, std::string_view tail = {}) {
  std::string sql(head);
  for (size_t i = 0; i < n; ++i) sql.append(i ? "," : "").append(row);
  return sql.append(tail);
}

// The rows a seeding writes, as statements with their arguments, built before the clock starts.
struct Statement {
  // One SQL text with its placeholders.
  std::string sql;
  // Values in the same order as the placeholders, one group per row.
  std::vector<Value> args;
};

// The first four statements are always the deletes, and main depends on this: it purges with
// indices 0 to 3 and runs the Redis steps after index 3. After them come the devices insert, the
// daily_active and events chunks, and the feedbacks insert.
std::vector<Statement> SeedStatements(pkg::timex::Instant now) {
  using pkg::mysql::Time;
  const internal::demo::DataSet set = internal::demo::Generate(now);
  std::vector<Statement> out;
  // The binary comparison requires the exact bytes "demo-" at the start, which the LIKE alone
  // would not under a case-insensitive collation.
  const std::vector<Value> demo_rows = {std::string("demo-%"), std::string("demo-")};
  for (const char* t : {"events", "daily_active", "devices", "feedbacks"}) {
    out.push_back({std::string("DELETE FROM ") + t +
                       " WHERE device_id LIKE ? AND LEFT(device_id, 5) = CAST(? AS BINARY)",
                   demo_rows});
  }
  // ON DUPLICATE KEY UPDATE device_id = device_id leaves an existing device row unchanged instead
  // of failing the whole statement.
  Statement dev{MultiRow("INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES ",
                         "(?,?,?,?,?)", set.devices.size(), " ON DUPLICATE KEY UPDATE device_id = device_id"),
                {}};
  for (const auto& d : set.devices) {
    dev.args.insert(dev.args.end(), {d.DeviceID, Time{d.FirstSeen}, Time{d.LastSeen}, d.AppVersion, d.Platform});
  }
  out.push_back(std::move(dev));
  // Rows go in chunks of at most 500; for example, 1234 rows give chunks of 500, 500 and 234.
  for (size_t i = 0; i < set.active.size(); i += 500) {
    const size_t n = std::min<size_t>(500, set.active.size() - i);
    Statement s{MultiRow("INSERT INTO daily_active (device_id, date) VALUES ", "(?,?)", n,
                         " ON DUPLICATE KEY UPDATE device_id = device_id"),
                {}};
    for (size_t k = i; k < i + n; ++k) s.args.insert(s.args.end(), {set.active[k].DeviceID, set.active[k].Date});
    out.push_back(std::move(s));
  }
  // Events use the same 500-row chunks, but with no duplicate clause.
  for (size_t i = 0; i < set.events.size(); i += 500) {
    const size_t n = std::min<size_t>(500, set.events.size() - i);
    Statement s{MultiRow("INSERT INTO events (device_id, session_id, app_version, platform, name, props, "
                         "client_ts, received_at) VALUES ",
                         "(?,?,?,?,?,?,?,?)", n),
                {}};
    for (size_t k = i; k < i + n; ++k) {
      const auto& e = set.events[k];
      s.args.insert(s.args.end(), {e.DeviceID, e.SessionID, e.AppVersion, e.Platform, e.Name, e.Props,
                                   e.ClientTs, Time{e.ReceivedAt}});
    }
    out.push_back(std::move(s));
  }
  Statement fb{MultiRow("INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, "
                        "save_summary, log_tail, screenshot_path, status, admin_note, created_at, updated_at) VALUES ",
                        "(?,?,?,?,?,?,?,?,?,?,?,?,?)", set.feedbacks.size()),
               {}};
  for (const auto& f : set.feedbacks) {
    fb.args.insert(fb.args.end(), {f.DeviceID, f.AppVersion, f.Platform, f.Category, f.Content, f.Contact,
                                   f.SaveSummary, f.LogTail, f.ScreenshotPath, f.Status, f.AdminNote,
                                   Time{f.CreatedAt}, Time{f.UpdatedAt}});
  }
  out.push_back(std::move(fb));
  return out;
}

// Builds a Redis command on online:devices for demo devices 1 to n. With a score, each member is
// preceded by it (ZADD form). With an empty score the members stand alone (ZREM form). For
// example, ZADD with n=2 gives {ZADD, online:devices, s, id1, s, id2}.
std::vector<std::string> DemoMembers(const char* cmd, int n, const std::string& score) {
  std::vector<std::string> args = {cmd, "online:devices"};
  for (int i = 1; i <= n; ++i) {
    if (!score.empty()) args.push_back(score);
    args.push_back(internal::demo::DeviceID(i));
  }
  return args;
}

// ROWS feedbacks; one in a hundred mentions the keyword.
void Fill(pkg::mysql::DB& db, int64_t rows) {
  auto have = db.QueryRow("SELECT COUNT(*) FROM feedbacks");
  MustOK("count", have);
  // If the table already holds exactly ROWS feedbacks, the fill is skipped, so a rerun with the
  // same ROWS reuses the table; any other count leads to truncate and refill.
  if (have->Int(0) == rows) return;
  Must("truncate", db.Exec("TRUNCATE TABLE feedbacks").error());
  const char* words[] = {"战斗", "存档", "弟子", "门派", "奇遇", "剧情", "界面", "闪退", "任务", "武学"};
  uint64_t x = 88172645463325252ULL;
  // A xorshift generator with a fixed seed makes every fill produce the same contents.
  auto next = [&x] { x ^= x << 13; x ^= x >> 7; x ^= x << 17; return x; };
  const std::string summary(200, 's'), tail(1000, 'l');
  // Rows go in batches of 1000 with 11 arguments each; created_at and updated_at come from NOW(3)
  // in the SQL.
  for (int64_t i = 0; i < rows; i += 1000) {
    const int64_t n = std::min<int64_t>(1000, rows - i);
    std::vector<Value> args;
    for (int64_t k = 0; k < n; ++k) {
      std::string content;
      for (int w = 0; w < 12; ++w) content += words[next() % 10];
      // None of the ten words contains the keyword, so only rows whose index is a multiple of 100
      // match. With 100000 rows that is 1000 matches, or 50 pages of 20, so page 45 exists.
      if ((i + k) % 100 == 0) content += "偶尔卡死";
      // Every third row, counting from index 0, is a suggestion and the rest are bugs; device ids
      // are spread over 5000 values.
      args.insert(args.end(), {"dev-" + std::to_string(next() % 5000), std::string("1.2.0"), std::string("windows"),
                               std::string((i + k) % 3 ? "bug" : "suggestion"), content, std::string("qq"),
                               summary, tail, std::string(), std::string("open"), std::string()});
    }
    Must("fill", db.Exec(MultiRow("INSERT INTO feedbacks (device_id, app_version, platform, category, content, "
                                  "contact, save_summary, log_tail, screenshot_path, status, admin_note, "
                                  "created_at, updated_at) VALUES ",
                                  "(?,?,?,?,?,?,?,?,?,?,?,NOW(3),NOW(3))", static_cast<size_t>(n)),
                         args)
                         .error());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DATABASE REDIS_ADDR [ROUNDS] [ROWS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 7 ? std::atoi(argv[7]) : 5;
  // The defaults are 5 rounds and 100000 feedback rows.
  const int64_t rows = argc > 8 ? std::atoll(argv[8]) : 100000;
  (void)pkg::logger::Init("error");
  Must("timezone", pkg::timex::Init("Asia/Shanghai"));

  const bench::Stores stores = bench::OpenStores(argv, 8);
  pkg::mysql::DB& db = *stores.db;
  pkg::redis::Client& redis = *stores.redis;
  std::printf("filling %lld feedback rows...\n", static_cast<long long>(rows));
  std::fflush(stdout);
  Fill(db, rows);

  internal::config::IngestConfig cfg;
  cfg.UploadDir = "/nonexistent";
  internal::feedback::Module feedback(db, redis, cfg, {});
  internal::demo::Module demo(db, redis, internal::app::DemoHooks(db, redis));
  bench::AdminCalls admin;
  feedback.AddRoutes(admin.routes());
  demo.AddRoutes(admin.routes());
  const auto call = [&](const char* method, const std::string& path, const std::string& query) {
    return admin.Call(method, path, query);
  };

  // The list: first page and a page deep into the matches, each as the handler's two statements.
  const std::string keyword = "卡死";
  // The keyword in percent-encoded UTF-8, for the query string.
  const std::string escaped = "%E5%8D%A1%E6%AD%BB";
  const std::string kColumns =
      "id, device_id, app_version, platform, category, content, contact, save_summary, log_tail, "
      "screenshot_path, status, admin_note, created_at, updated_at";
  // Mirrors the handler: a count, then one page of 20 by descending id. Page 45 gives OFFSET 880.
  auto direct_list = [&](uint64_t page) {
    const Value like = "%" + keyword + "%";
    MustOK("count", db.QueryRow("SELECT COUNT(*) FROM feedbacks WHERE content LIKE ?", {like}));
    MustOK("select", db.Query("SELECT " + kColumns + " FROM feedbacks WHERE content LIKE ? ORDER BY id DESC "
                              "LIMIT ? OFFSET ?",
                              {like, uint64_t{20}, (page - 1) * 20}));
  };
  // The purge's look for the set's first day before its deletes.
  auto direct_first = [&] {
    MustOK("first", db.QueryRow("SELECT MIN(first_seen) FROM devices WHERE device_id LIKE ? AND "
                                "LEFT(device_id, 5) = CAST(? AS BINARY)",
                                {std::string("demo-%"), std::string("demo-")}));
  };
  // The mark of the last 29 days and today, and the DEL of today's two unfiltered overviews, as
  // the hooks run them.
  auto direct_mark = [&](pkg::timex::Instant now) {
    // The mark covers today0 minus kHistoryDays through today0, and both bounds are written as day
    // strings.
    const pkg::timex::Instant today0 = pkg::timex::StartOfDay(now);
    MustOK("mark", db.Exec("INSERT INTO derived_dirty (first_day, last_day, marked_at) VALUES (?, ?, NOW(3))",
                           {pkg::timex::DayString(internal::demo::AddDays(today0, -internal::demo::kHistoryDays)),
                            pkg::timex::DayString(today0)}));
    const std::string day = pkg::timex::DayString(now);
    (void)redis.Do({"DEL", internal::database::OverviewCacheKey(day, "player", "all"),
                    internal::database::OverviewCacheKey(day, "all", "all")});
  };

  std::printf("load average before: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");

  std::vector<double> list_h, list_d, deep_h, deep_d, seed_h, seed_d, purge_h, purge_d;
  size_t list_bytes = 0;
  // Each round takes five samples of each list form, then one sample each of seed and purge by
  // both paths.
  for (int r = 1; r <= rounds; ++r) {
    for (int i = 0; i < 5; ++i) {
      list_h.push_back(Ms([&] { list_bytes = call("GET", "/admin/api/feedbacks", "keyword=" + escaped + "&page=1&page_size=20"); }));
      list_d.push_back(Ms([&] { direct_list(1); }));
      deep_h.push_back(Ms([&] { call("GET", "/admin/api/feedbacks", "keyword=" + escaped + "&page=45&page_size=20"); }));
      deep_d.push_back(Ms([&] { direct_list(45); }));
    }
    // Seeding starts from seeded data each time (its purge then has rows to delete).
    call("POST", "/admin/api/demo-data", "");
    seed_h.push_back(Ms([&] { call("POST", "/admin/api/demo-data", ""); }));
    // The statements are built outside the timed block with the current time, so argument building
    // is not counted in the direct seed.
    auto statements = SeedStatements(pkg::timex::Now());
    const std::string unix_now = std::to_string(pkg::timex::UnixNow());
    seed_d.push_back(Ms([&] {
      direct_first();
      for (size_t i = 0; i < statements.size(); ++i) {
        MustOK("seed statement", db.Exec(statements[i].sql, statements[i].args));
        if (i == 3) {  // the purge's Redis steps and mark come after its deletes
          (void)redis.Do(DemoMembers("ZREM", 42, ""));
          direct_mark(pkg::timex::Now());
          (void)redis.Do({"DEL", "demo:seeded_at"});
        }
      }
      (void)redis.Do(DemoMembers("ZADD", 7, unix_now));
      direct_mark(pkg::timex::Now());
      (void)redis.Do({"SET", "demo:seeded_at", unix_now});
    }));
    // The timed purge runs right after the seeds, so there are demo rows to delete; the POST after
    // it reseeds for the direct purge.
    purge_h.push_back(Ms([&] { call("DELETE", "/admin/api/demo-data", ""); }));
    call("POST", "/admin/api/demo-data", "");
    purge_d.push_back(Ms([&] {
      direct_first();
      // Indices 0 to 3 are the four deletes from SeedStatements.
      for (size_t i = 0; i < 4; ++i) MustOK("purge statement", db.Exec(statements[i].sql, statements[i].args));
      (void)redis.Do(DemoMembers("ZREM", 42, ""));
      direct_mark(pkg::timex::Now());
      (void)redis.Do({"DEL", "demo:seeded_at"});
    }));
    // Each round prints only the latest sample of each series.
    std::printf("round %d: list %.1f / %.1f ms, deep page %.1f / %.1f ms, seed %.1f / %.1f ms, purge %.1f / %.1f ms"
                " (handlers / direct)\n",
                r, list_h.back(), list_d.back(), deep_h.back(), deep_d.back(), seed_h.back(), seed_d.back(),
                purge_h.back(), purge_d.back());
    std::fflush(stdout);
  }
  std::printf("load average after: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("list reply: %zu bytes\n", list_bytes);
  std::printf("%-38s %10s %10s %6s\n", "median", "handler ms", "direct ms", "ratio");
  // Holds references to the sample vectors, which outlive the loop below.
  const struct {
    const char* name;
    const std::vector<double>& h;
    const std::vector<double>& d;
  } lines[] = {
      {"list, keyword, page 1 of 20", list_h, list_d},
      {"list, keyword, page 45 of 20", deep_h, deep_d},
      {"seed (purge, then the set)", seed_h, seed_d},
      {"purge", purge_h, purge_d},
  };
  for (const auto& l : lines) {
    // A ratio above 1 means the handler path took longer than the direct statements.
    std::printf("%-38s %10.2f %10.2f %6.2f\n", l.name, Median(l.h), Median(l.d), Median(l.h) / Median(l.d));
  }
  return 0;
}
