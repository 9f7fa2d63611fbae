// The console's texts for feedback values (web/src/lib/feedback.js), for the CSV download.
#pragma once

#include <string_view>

namespace internal::feedback {

// Known keys by their label; an empty category reads "未分类", an unknown value as itself.
std::string_view CategoryLabel(std::string_view category);
// Known keys by their label; an unknown value as itself, an empty one "-".
std::string_view StatusLabel(std::string_view status);

}  // namespace internal::feedback
