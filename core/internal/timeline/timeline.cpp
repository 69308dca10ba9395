#include "internal/timeline/timeline.hpp"

#include <date/tz.h>

#include "internal/base/json.hpp"

namespace qor::timeline {

Zone LocalZone() { return nullptr; }

Options Options::WithDefaults() const { return *this; }

std::vector<std::string> Day::Tasks() const { return {}; }

void Day::NameTasks(const std::map<std::string, std::string>&) {}

std::pair<Time, Time> DayBounds(Time t, Zone) { return {t, t}; }

Day Build(Time, std::span<const store::TimelineRow> rows, const Options&) {
  Day d;
  d.Observations = static_cast<int64_t>(rows.size());
  return d;
}

std::vector<DayMinutes> Days(Time, Time, std::span<const Time>, const Options&) { return {}; }

std::string TaskOf(const rules::Set&, const store::TimelineRow&) { return {}; }

OrderedJson ToJSON(const Segment&) { return OrderedJson::object(); }
OrderedJson ToJSON(const Pause&) { return OrderedJson::object(); }
OrderedJson ToJSON(const Entry&) { return OrderedJson::object(); }
OrderedJson ToJSON(const Day&) { return OrderedJson::object(); }
OrderedJson ToJSON(const DayMinutes&) { return OrderedJson::object(); }

}  // namespace qor::timeline
