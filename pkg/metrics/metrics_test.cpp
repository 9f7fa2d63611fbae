// The exposition a Prometheus server parses: grouping, escaping, histogram buckets.
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pkg::metrics {
namespace {

// The second http_requests_total registration joins the first family even though pool_in_use was
// registered in between. Series keep their registration order, and labels keep their given order.
TEST(MetricsTest, ExposesFamiliesOnceWithEscapedLabelsAndHelp) {
  Registry r;
  Counter& ok = r.AddCounter("http_requests_total", "Requests.\nBy \\route", {{"route", "/a"}, {"class", "2xx"}});
  r.AddGaugeFunc("pool_in_use", "In use.", {{"pool", "admin"}}, [] { return 3.0; });
  Counter& odd = r.AddCounter("http_requests_total", "Requests.\nBy \\route",
                              {{"route", "a\"b\\c\nd"}, {"class", "4xx"}});
  Gauge& g = r.AddGauge("open_connections", "Open.");
  ok.Inc();
  ok.Inc(2);
  odd.Inc();
  g.Set(-4);
  // `ok` shows 3, from Inc() plus Inc(2); the gauge callback's 3.0 prints as "3" through
  // AppendNumber.
  EXPECT_EQ(r.Expose(),
            "# HELP http_requests_total Requests.\\nBy \\\\route\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{route=\"/a\",class=\"2xx\"} 3\n"
            "http_requests_total{route=\"a\\\"b\\\\c\\nd\",class=\"4xx\"} 1\n"
            "# HELP pool_in_use In use.\n"
            "# TYPE pool_in_use gauge\n"
            "pool_in_use{pool=\"admin\"} 3\n"
            "# HELP open_connections Open.\n"
            "# TYPE open_connections gauge\n"
            "open_connections -4\n");
}

// With bounds {0.5, 1, 2.5}: 0.1 and 0.5 fall in the first bucket (a value on a bound belongs to
// it), 0.7 in the second, and 3 and 100 above all bounds. That gives cumulative counts 2, 3, 3, 5
// and a sum of 104.3.
TEST(MetricsTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  Histogram& h = r.AddHistogram("run_seconds", "Runs.", {{"job", "x"}}, {0.5, 1, 2.5});
  for (double v : {0.1, 0.5, 0.7, 3.0, 100.0}) h.Observe(v);
  EXPECT_EQ(r.Expose(),
            "# HELP run_seconds Runs.\n"
            "# TYPE run_seconds histogram\n"
            "run_seconds_bucket{job=\"x\",le=\"0.5\"} 2\n"
            "run_seconds_bucket{job=\"x\",le=\"1\"} 3\n"
            "run_seconds_bucket{job=\"x\",le=\"2.5\"} 3\n"
            "run_seconds_bucket{job=\"x\",le=\"+Inf\"} 5\n"
            "run_seconds_sum{job=\"x\"} 104.3\n"
            "run_seconds_count{job=\"x\"} 5\n");
}

// Four threads each make 10000 updates. Every observed 2 is above the single bound 1, so only the
// overflow slot grows, giving {0, 40000}. The sum of whole numbers, 80000, is exact in a double.
TEST(MetricsTest, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  Counter& c = r.AddCounter("c_total", "C.");
  Histogram& h = r.AddHistogram("h", "H.", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  const auto snap = h.Read();
  EXPECT_EQ(snap.cumulative, (std::vector<uint64_t>{0, 40000}));
  EXPECT_EQ(snap.sum, 80000);
}

TEST(MetricsDeathTest, RegistrationMistakesStopTheProcess) {
  Registry r;
  r.AddCounter("dup_total", "D.", {{"a", "1"}});
  EXPECT_EXIT(r.AddCounter("dup_total", "D.", {{"a", "1"}}), testing::ExitedWithCode(2), "registered twice");
  EXPECT_EXIT(r.AddGauge("dup_total", "D.", {{"a", "2"}}), testing::ExitedWithCode(2), "two types");
  EXPECT_EXIT(r.AddCounter("bad-name", "B."), testing::ExitedWithCode(2), "invalid metric name");
  EXPECT_EXIT(r.AddHistogram("h", "H.", {{"le", "1"}}, {1}), testing::ExitedWithCode(2), "invalid label");
  EXPECT_EXIT(r.AddHistogram("h", "H.", {}, {2, 1}), testing::ExitedWithCode(2), "ascending");
}

}  // namespace
}  // namespace pkg::metrics
