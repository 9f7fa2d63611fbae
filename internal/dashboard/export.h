// The dashboards' tables as the console shows them, for the CSV downloads: the error report, the
// gameplay tables and retention.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/model.h"
#include "internal/dashboard/retention.h"

namespace internal::dashboard {

inline constexpr std::array<std::string_view, 7> kErrorsHeader = {"类型", "消息", "场景", "会话数",
                                                                   "设备数", "版本", "最后出现"};
inline constexpr std::array<std::string_view, 5> kBattlesHeader = {"战斗类型", "场次", "胜/负/弃", "胜率",
                                                                    "场均时长"};
inline constexpr std::array<std::string_view, 4> kDispatchesHeader = {"事务", "次数", "成功/失败", "成功率"};
inline constexpr std::array<std::string_view, 5> kStoriesHeader = {"剧情 ID", "触发", "完成", "完成率", "选项"};
inline constexpr std::array<std::string_view, 5> kRetentionHeader = {"首日", "新增设备", "次日留存", "7 日留存",
                                                                      "30 日留存"};

// The gameplay tables a download may name (`table`).
inline constexpr std::array<std::string_view, 3> kGameplayTables = {"battles", "dispatches", "stories"};

// Each appends the rows in the console's order and texts (web/src/lib/gameplay.js,
// web/src/lib/retention.js, the error report's columns).
void AppendErrors(const std::vector<ErrorRow>& rows, std::string& out);
void AppendBattles(const GameplayData& d, std::string& out);
void AppendDispatches(const GameplayData& d, std::string& out);
void AppendStories(const GameplayData& d, std::string& out);
// Newest cohort first, as the table lists them.
void AppendRetention(const std::vector<RetentionRow>& rows, std::string& out);

// The console's figures, exposed for their tests.
std::string_view BattleLabel(std::string_view btype);
std::string Percent(int64_t part, int64_t whole);  // round(100 × part / whole) "%", "-" for 0
std::string DurationText(double avg_sec);           // "45秒", "2分5秒", "-" for 0
std::string RetentionCellText(const std::optional<RetentionCell>& cell, int64_t new_devices);

}  // namespace internal::dashboard
