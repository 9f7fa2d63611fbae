// The JSON layout of the dashboards' replies.
#include "internal/dashboard/model.h"

#include "pkg/timex/rfc3339.h"

namespace internal::dashboard {

using Json = nlohmann::ordered_json;

namespace {

// Each reply object below is built from an initializer list, and ordered_json keeps keys in the
// order they are written there, so reordering an entry reorders the reply's keys. The row
// converters in this unnamed namespace are reached only through List and the public replies
// further down.
Json ToJson(const ChartPoint& p) { return {{"date", p.Date}, {"value", p.Value}}; }

Json ToJson(const BattleStat& b) {
  return {{"btype", b.BType},   {"win", b.Win},     {"lose", b.Lose},
          {"giveup", b.Giveup}, {"total", b.Total}, {"avg_sec", b.AvgSec}};
}

Json ToJson(const DispatchStat& d) {
  return {{"oa", d.OA}, {"success", d.Success}, {"fail", d.Fail}, {"total", d.Total}};
}

Json ToJson(const StoryStat& s) {
  return {{"story_id", s.StoryID}, {"qiyu", s.Qiyu}, {"starts", s.Starts}, {"ends", s.Ends}};
}

Json ToJson(const ChoiceStat& c) {
  return {{"story_id", c.StoryID}, {"option_id", c.OptionID}, {"count", c.Count}};
}

Json ToJson(const BucketStat& b) { return {{"bucket", b.Bucket}, {"devices", b.Devices}}; }

Json ToJson(const DayCount& d) { return {{"date", d.Date}, {"count", d.Count}}; }

// The field Part goes out under the key share, not part.
Json ToJson(const Share& s) { return {{"name", s.Name}, {"count", s.Count}, {"share", s.Part}}; }

// Converts each element with the ToJson overload for its type, keeping the vector's order; an
// empty vector becomes an empty JSON array, never null.
template <class T>
Json List(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& it : items) out.push_back(ToJson(it));
  return out;
}

}  // namespace

Json ToJson(const TopEvent& t) { return {{"name", t.Name}, {"count", t.Count}}; }

// cache_ttl is taken from the data, whose default is kOverviewCacheTTL, so a service that sets
// another value is reported as it is.
Json ToJson(const OverviewData& d) {
  return {{"cache_ttl", d.CacheTTL},        {"total_devices", d.TotalDevices},
          {"new_today", d.NewToday},        {"online_now", d.OnlineNow},
          {"active_today", d.ActiveToday},  {"events_today", d.EventsToday},
          {"top_events", List(d.TopEvents)}};
}

Json ToJson(const ChartData& d) {
  return {{"type", d.Type}, {"period", d.Period}, {"points", List(d.Points)}};
}

Json ToJson(const ErrorRow& r) {
  // A group without any time reads as the zero time, 0001-01-01T00:00:00Z.
  const std::string last_seen =
      r.LastSeen ? pkg::timex::FormatRFC3339(*r.LastSeen, pkg::timex::LocalZone()) : "0001-01-01T00:00:00Z";
  return {{"fp", r.Fp},
          {"type", r.EType},
          {"msg", r.Msg},
          {"scene", r.Scene},
          {"sessions", r.Sessions},
          {"devices", r.Devices},
          {"last_seen", last_seen},
          {"versions", r.Versions}};
}

namespace {

// Formats in the process-local zone like ErrorRow's last_seen; an absent time gives an empty
// string, which only OrNull's guard keeps out of the reply.
std::string Stamp(const std::optional<pkg::timex::Instant>& t) {
  return t ? pkg::timex::FormatRFC3339(*t, pkg::timex::LocalZone()) : "";
}

// Absent times go out as JSON null here, unlike ErrorRow, which writes the zero time instead.
Json OrNull(const std::optional<pkg::timex::Instant>& t) { return t ? Json(Stamp(t)) : Json(nullptr); }

}  // namespace

Json ToJson(const EventRow& e) {
  Json props = nullptr;
  if (e.Props) {
    // Parsing with exceptions off gives a discarded value on bad text rather than throwing. For
    // example, props "{bad" is sent as the JSON string "{bad", while NULL props stay null.
    props = Json::parse(*e.Props, nullptr, false);
    if (props.is_discarded()) props = *e.Props;
  }
  return {{"id", e.ID},
          {"device_id", e.DeviceID},
          {"session_id", e.SessionID},
          {"app_version", e.AppVersion},
          {"platform", e.Platform},
          {"name", e.Name},
          {"props", std::move(props)},
          {"client_ts", e.ClientTs ? Json(*e.ClientTs) : Json(nullptr)},
          {"received_at", OrNull(e.ReceivedAt)}};
}

Json ToJson(const ErrorDetail& d, bool with_latest) {
  Json out = {{"fp", d.Fp},
              {"type", d.EType},
              {"msg", d.Msg},
              {"scene", d.Scene},
              {"days", d.Days},
              {"occurrences", d.Occurrences},
              {"devices", d.Devices},
              {"first_seen", OrNull(d.FirstSeen)},
              {"last_seen", OrNull(d.LastSeen)},
              {"daily", List(d.Daily)},
              {"versions", List(d.Versions)},
              {"platforms", List(d.Platforms)}};
  // Set after construction, so latest is always the last key. It is null rather than an empty
  // array when withheld, so a reader can tell withheld from none.
  out["latest"] = with_latest ? List(d.Latest) : Json(nullptr);
  return out;
}

Json ToJson(const GameplayData& d) {
  return {{"battles", List(d.Battles)},
          {"dispatches", List(d.Dispatches)},
          {"stories", List(d.Stories)},
          {"choices", List(d.Choices)},
          {"progress_years", List(d.ProgressYears)},
          {"school_levels", List(d.SchoolLevels)}};
}

}  // namespace internal::dashboard
