// Row of the daily roll-up table, and the replies of the dashboards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/timex/timex.h"

namespace internal::dashboard {

struct DailyStats {
  std::string Date;  // business day, YYYY-MM-DD
  int64_t NewDevices = 0;
  int64_t Events = 0;
  int64_t DAU = 0;

  static constexpr std::string_view TableName() { return "daily_stats"; }
};

}  // namespace internal::dashboard

namespace internal::dashboard {

// Every figure of the overview is cached this long, and the reply says so.
inline constexpr int64_t kOverviewCacheTTL = 60;

struct TopEvent {
  std::string Name;
  int64_t Count = 0;
};

struct OverviewData {
  int64_t CacheTTL = kOverviewCacheTTL;
  int64_t TotalDevices = 0;
  int64_t NewToday = 0;
  int64_t OnlineNow = 0;
  int64_t ActiveToday = 0;
  int64_t EventsToday = 0;
  std::vector<TopEvent> TopEvents;
};

struct ChartPoint {
  std::string Date;
  int64_t Value = 0;
};

struct ChartData {
  std::string Type;
  std::string Period;
  std::vector<ChartPoint> Points;
};

struct ErrorRow {
  std::string Fp;
  std::string EType;
  std::string Msg;
  std::string Scene;
  int64_t Sessions = 0;
  int64_t Devices = 0;
  std::optional<pkg::timex::Instant> LastSeen;  // none when every time of the group is NULL
  std::string Versions;
};

// One events row as the operator's views show it: a device's timeline, an error's occurrences.
struct EventRow {
  uint64_t ID = 0;
  std::string DeviceID;
  std::string SessionID;
  std::string AppVersion;
  std::string Platform;
  std::string Name;
  std::optional<std::string> Props;  // the JSON text; none when NULL
  std::optional<int64_t> ClientTs;   // as the client sent it
  std::optional<pkg::timex::Instant> ReceivedAt;
};

struct DayCount {
  std::string Date;
  int64_t Count = 0;
};

// A version's or platform's occurrences and their part of all of them.
struct Share {
  std::string Name;
  int64_t Count = 0;
  double Part = 0;
};

// One fingerprint over a window of days: its occurrences per day, the versions and platforms
// they came from, and the latest ones.
struct ErrorDetail {
  std::string Fp;
  std::string EType;
  std::string Msg;
  std::string Scene;
  int64_t Days = 0;
  int64_t Occurrences = 0;
  int64_t Devices = 0;
  std::optional<pkg::timex::Instant> FirstSeen;
  std::optional<pkg::timex::Instant> LastSeen;
  std::vector<DayCount> Daily;  // every day of the window, oldest first
  std::vector<Share> Versions;  // most occurrences first
  std::vector<Share> Platforms;
  std::vector<EventRow> Latest;  // newest first
};

struct BattleStat {
  std::string BType;
  int64_t Win = 0;
  int64_t Lose = 0;
  int64_t Giveup = 0;
  int64_t Total = 0;
  double AvgSec = 0;
};

struct DispatchStat {
  std::string OA;
  int64_t Success = 0;
  int64_t Fail = 0;
  int64_t Total = 0;
};

struct StoryStat {
  std::string StoryID;
  int64_t Qiyu = 0;
  int64_t Starts = 0;
  int64_t Ends = 0;
};

struct ChoiceStat {
  std::string StoryID;
  std::string OptionID;
  int64_t Count = 0;
};

struct BucketStat {
  std::string Bucket;
  int64_t Devices = 0;
};

struct GameplayData {
  std::vector<BattleStat> Battles;
  std::vector<DispatchStat> Dispatches;
  std::vector<StoryStat> Stories;
  std::vector<ChoiceStat> Choices;
  std::vector<BucketStat> ProgressYears;
  std::vector<BucketStat> SchoolLevels;
};

nlohmann::ordered_json ToJson(const TopEvent& t);
nlohmann::ordered_json ToJson(const OverviewData& d);
nlohmann::ordered_json ToJson(const ChartData& d);
// last_seen in the process-local zone, as every stored date-time is written.
nlohmann::ordered_json ToJson(const ErrorRow& r);
nlohmann::ordered_json ToJson(const GameplayData& d);
// props as JSON (its text when it does not parse), received_at as last_seen.
nlohmann::ordered_json ToJson(const EventRow& e);
// `latest` only when `with_latest`: the rows name devices and carry what they sent.
nlohmann::ordered_json ToJson(const ErrorDetail& d, bool with_latest);

}  // namespace internal::dashboard
