// Rules and tasks of single rows; not for other packages.
#pragma once

#include <string>

#include "internal/rules/rules.hpp"
#include "internal/store/store.hpp"

namespace qor::timeline::internal {

// Applies the first matching rule to row: its category (confidence 1, the
// activity cleared unless the row already had that category), then its
// activity, then its task.
void ApplyRule(const rules::Set& rules, store::TimelineRow& row);

// The row's own task id, else the task found in its title, else in its
// branch (the rules' task patterns first, then an issue key).
std::string TaskOfRow(const rules::Set& rules, const store::TimelineRow& row);

}  // namespace qor::timeline::internal
