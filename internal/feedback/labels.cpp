// The console's texts for feedback values. Each table is the console's own (web/src/lib/feedback.js);
// web/src/lib/labels.test.js reads these lines and fails when the two differ.
#include "internal/feedback/labels.h"

#include <array>
#include <utility>

namespace internal::feedback {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

constexpr std::array<Label, 4> kCategoryLabels = {{
    {"bug", "Bug"},
    {"suggestion", "建议"},
    {"content", "内容问题"},
    {"other", "其他"},
}};

constexpr std::array<Label, 4> kStatusLabels = {{
    {"open", "待处理"},
    {"in_progress", "处理中"},
    {"resolved", "已解决"},
    {"ignored", "已忽略"},
}};

template <size_t N>
std::string_view Find(const std::array<Label, N>& table, std::string_view key, std::string_view otherwise) {
  for (const auto& [k, label] : table) {
    if (k == key) return label;
  }
  return otherwise;
}

}  // namespace

std::string_view CategoryLabel(std::string_view category) {
  return category.empty() ? "未分类" : Find(kCategoryLabels, category, category);
}

std::string_view StatusLabel(std::string_view status) {
  return status.empty() ? "-" : Find(kStatusLabels, status, status);
}

}  // namespace internal::feedback
