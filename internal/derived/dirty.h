// Past days whose derived rows a write made out of date: marked by the writer, read live from
// events meanwhile, rolled up and sealed again by a job of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/derived/catalogue.h"
#include "pkg/errors/error.h"
#include "pkg/jobs/jobs.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::derived {

inline constexpr std::chrono::minutes kDirtyJobInterval{1};
inline constexpr std::string_view kDirtyJob = "dirty days";
// One instance at a time works through the marks; the others skip the run. Renewed after each
// day, so the time-to-live bounds one day's roll-up and seal.
inline constexpr std::string_view kDirtyLease = "dirty_days";
inline constexpr std::chrono::seconds kDirtyLeaseTTL{600};

// Marks the business days from the day of `from` to the day of `to` (both included) as changed
// for `figures` (those the changed events can reach: FiguresReading), in one INSERT; the writer
// calls it once its rows are committed.
pkg::errors::Error MarkDirty(pkg::mysql::DB& db, pkg::timex::Instant from, pkg::timex::Instant to,
                             FigureSet figures = kEveryFigure);

// The condition that the day string `day_sql` (an SQL expression) is marked for any of
// `figures`, for the readers that pick the days they read from derived rows in their own
// statement. No argument.
std::string DirtyDay(std::string_view day_sql, FigureSet figures);

// The days from `lo` to `hi` (day strings) marked for any of `figures`, in one read.
pkg::errors::Result<std::set<std::string>> DirtyDays(pkg::mysql::DB& db, std::string_view lo, std::string_view hi,
                                                     FigureSet figures = kEveryFigure);

// The events per day from `lo` to `hi` (day strings) as the roll-up has them, a marked day
// counted live as its roll-up would count it; a day with neither is absent.
pkg::errors::Result<std::map<std::string, int64_t>> DailyEvents(pkg::mysql::DB& db, std::string_view lo,
                                                                std::string_view hi);

// One run of the job at `now`: takes the marks there are, rolls up their days that are over,
// seals them again (the closed slots of those not sealable yet), refreshes the maxima when a mark
// reaches them, and only then deletes those marks; a mark added meanwhile stays. On an error (or a stop) the marks stay
// for the next run. Nothing when another instance is at it.
pkg::errors::Error ResealDirty(pkg::mysql::DB& db, pkg::timex::Instant now, std::stop_token stop = {});

// Adds the job to `runner`: one run at start, then one every kDirtyJobInterval.
void StartDirtyJob(pkg::jobs::Runner& runner, pkg::mysql::DB& db);

}  // namespace internal::derived
