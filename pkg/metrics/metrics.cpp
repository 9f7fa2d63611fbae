// Series storage and the Prometheus text exposition.
#include "pkg/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace pkg::metrics {
namespace {

// Stored as the int `Family::type`, which Add compares so that one name keeps one type.
enum Type { kCounter, kGauge, kHistogram };

// Any value other than counter or gauge prints as "histogram", so the default branch covers
// kHistogram and every unexpected int.
const char* TypeName(int t) {
  switch (t) {
    case kCounter: return "counter";
    case kGauge: return "gauge";
    default: return "histogram";
  }
}

// A registration mistake is a programming error: refuse to start.
[[noreturn]] void Panic(std::string_view what, std::string_view name) {
  // The string_views are not null-terminated, so each is printed with an explicit length through
  // %.*s, which takes its length as an int.
  std::fprintf(stderr, "panic: metrics: %.*s: %.*s\n", int(what.size()), what.data(),
               int(name.size()), name.data());
  // _Exit ends the process at once, without destructors or atexit handlers; the death test expects
  // exit code 2.
  std::_Exit(2);
}

// The first character must be a letter or underscore (or a colon when `colon` is set), and digits
// are accepted only after it. For example "x9" passes and "9x" fails, and "a:b" passes only as a
// metric name, since label names are checked with colon false.
bool ValidName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// to_chars gives the shortest form that reads back exactly, e.g. 0.5 gives "0.5", 1.0 gives "1"
// and 104.3 gives "104.3". If it fails, `end` is replaced by `buf` and nothing is appended.
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

// The user labels come first and `le` comes last. With neither, the braces are left out entirely.
// Keys are written raw because Add has already checked them with ValidName; only the values are
// escaped.
void AppendLabels(std::string& out, const Labels& labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += EscapeLabel(v);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

}  // namespace

// There is one slot per bound plus a final slot for values above the last bound. The loop zeroes
// every slot before any Observe can run.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// lower_bound returns the first bound that is not below v. With bounds {0.5, 1, 2.5}, 0.5 goes to
// slot 0, 0.7 to slot 1, and 3.0 to slot 3, the overflow slot.
void Histogram::Observe(double v) {
  // A value on a bound belongs to it (le: less than or equal).
  const size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The count and the sum are two separate relaxed updates, so a concurrent Read can see one
  // without the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Per-bucket counts are turned into running totals, so the last element is the total count. Counts
// {2,1,0,2} become {2,3,3,5}. Each slot is loaded separately, so under concurrent Observe the
// snapshot is not one instant.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// Thirteen finite, strictly ascending bounds, so they pass AddHistogram's check.
std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// The variant is filled by the AddX caller after Add returns; until then it holds a null Counter
// pointer.
struct Registry::Series {
  Labels labels;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
               std::function<double()>>
      value;
};

struct Registry::Family {
  std::string name;
  std::string help;
  int type;
  std::vector<std::unique_ptr<Series>> series;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Names and labels are validated before the lock is taken. Families are found by a linear scan and
// kept in first-registration order, which is also the exposition order. Labels compare as ordered
// vectors, so {{a,1},{b,2}} and {{b,2},{a,1}} count as two different series.
Registry::Series& Registry::Add(std::string_view name, std::string_view help, int type,
                                Labels labels) {
  if (!ValidName(name, true)) Panic("invalid metric name", name);
  for (const auto& [k, v] : labels) {
    // Names starting with "__" are refused. "le" is refused for histograms because Expose adds its
    // own le label to each bucket.
    if (!ValidName(k, false) || k.starts_with("__") || (type == kHistogram && k == "le")) {
      Panic("invalid label name", k);
    }
  }
  std::lock_guard lock(mu_);
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  if (family == nullptr) {
    families_.push_back(std::make_unique<Family>(Family{std::string(name), std::string(help), type, {}}));
    family = families_.back().get();
  } else if (family->type != type || family->help != help) {
    Panic("one name registered with two types or help texts", name);
  }
  for (const auto& s : family->series) {
    if (s->labels == labels) Panic("series registered twice", name);
  }
  family->series.push_back(std::make_unique<Series>(Series{std::move(labels), {}}));
  return *family->series.back();
}

// The reference is taken before ownership moves into the series. Since the series holds a
// unique_ptr, the Counter never moves, and the reference stays valid as long as the registry does.
Counter& Registry::AddCounter(std::string_view name, std::string_view help, Labels labels) {
  auto c = std::make_unique<Counter>();
  Counter& out = *c;
  Add(name, help, kCounter, std::move(labels)).value = std::move(c);
  return out;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help, Labels labels) {
  auto g = std::make_unique<Gauge>();
  Gauge& out = *g;
  Add(name, help, kGauge, std::move(labels)).value = std::move(g);
  return out;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help, Labels labels,
                                  std::vector<double> bounds) {
  // Sorted with no two adjacent values equal means strictly ascending: {2,1} and {1,1} fail, and
  // so does any infinite or NaN bound. An empty list passes and yields only the +Inf bucket.
  if (!std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end() ||
      std::any_of(bounds.begin(), bounds.end(), [](double b) { return !std::isfinite(b); })) {
    Panic("histogram bounds must be finite and ascending", name);
  }
  auto h = std::make_unique<Histogram>(std::move(bounds));
  Histogram& out = *h;
  Add(name, help, kHistogram, std::move(labels)).value = std::move(h);
  return out;
}

// The callback's double goes through AppendNumber, so it may be fractional, unlike the integer
// Counter.
void Registry::AddCounterFunc(std::string_view name, std::string_view help, Labels labels,
                              std::function<double()> read) {
  Add(name, help, kCounter, std::move(labels)).value = std::move(read);
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                            std::function<double()> read) {
  Add(name, help, kGauge, std::move(labels)).value = std::move(read);
}

// mu_ is held for the whole exposition, including while the callbacks run. Because std::mutex is
// not recursive, a callback must not call back into this registry.
std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    out += "# HELP " + f->name + " " + EscapeHelp(f->help) + "\n";
    out += "# TYPE " + f->name + " " + TypeName(f->type) + "\n";
    for (const auto& s : f->series) {
      if (const auto* h = std::get_if<std::unique_ptr<Histogram>>(&s->value)) {
        const Histogram::Snapshot snap = (*h)->Read();
        // This runs bounds.size()+1 times; the last pass labels the overflow total "+Inf", which
        // matches cumulative's final element.
        for (size_t i = 0; i <= snap.bounds.size(); ++i) {
          std::string le;
          if (i < snap.bounds.size()) {
            AppendNumber(le, snap.bounds[i]);
          } else {
            le = "+Inf";
          }
          out += f->name + "_bucket";
          AppendLabels(out, s->labels, le);
          out += ' ' + std::to_string(snap.cumulative[i]) + '\n';
        }
        out += f->name + "_sum";
        AppendLabels(out, s->labels);
        out += ' ';
        AppendNumber(out, snap.sum);
        out += '\n';
        out += f->name + "_count";
        AppendLabels(out, s->labels);
        // The count is the +Inf bucket's cumulative value, so it always equals the last bucket
        // line.
        out += ' ' + std::to_string(snap.cumulative.back()) + '\n';
        continue;
      }
      out += f->name;
      AppendLabels(out, s->labels);
      out += ' ';
      if (const auto* c = std::get_if<std::unique_ptr<Counter>>(&s->value)) {
        // Counters and gauges print as integers; a gauge may be negative, e.g. "-4".
        out += std::to_string((*c)->Value());
      } else if (const auto* g = std::get_if<std::unique_ptr<Gauge>>(&s->value)) {
        out += std::to_string((*g)->Value());
      } else {
        AppendNumber(out, std::get<std::function<double()>>(s->value)());
      }
      out += '\n';
    }
  }
  return out;
}

namespace {

// Characters are processed one at a time, so an added backslash is never escaped again. For
// example a"b\c, newline, d becomes a\"b\\c\nd. Only label values (quote true) escape the double
// quote.
std::string Escape(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabel(std::string_view v) { return Escape(v, true); }
std::string EscapeHelp(std::string_view v) { return Escape(v, false); }

}  // namespace pkg::metrics
