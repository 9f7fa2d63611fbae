// The console's texts for change-log entries (web/src/lib/audit.js), for the CSV download.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/audit/model.h"

namespace internal::audit {

// The labels of other domains' values that entries' details hold, handed over by the
// application: role names (auth) and feedback statuses (feedback).
struct DetailLabels {
  std::function<std::string_view(std::string_view)> role;
  std::function<std::string_view(std::string_view)> status;
};

// An action by its label; an unknown one as itself, an empty one "-".
std::string_view ActionLabel(std::string_view action);
// "反馈 #12": the object type's label and the id; "-" for no type.
std::string TargetText(std::string_view type, std::string_view id);
// The one-line reading of an entry's detail, as the console's detailText writes it.
std::string DetailText(const Entry& e, const DetailLabels& labels);

}  // namespace internal::audit
