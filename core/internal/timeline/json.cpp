/*
 * Turns the timeline's records into ordered JSON objects, whose keys come out in the order they
 * are set here. The Day overload builds its segments, pauses and journal arrays through List,
 * which calls the per-record overloads. Optional text fields are left out when empty: a segment's
 * app and task, an entry's task, and a day's task titles.
 */
#include "internal/base/json.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline {

// Start and End are the clock minutes Build makes. A private segment has empty App and Task, so
// its object holds only its times and category.
OrderedJson ToJSON(const Segment& s) {
  OrderedJson j = OrderedJson::object();
  j["start"] = s.Start;
  j["end"] = s.End;
  j["category"] = s.Category;
  if (!s.App.empty()) j["app"] = s.App;
  if (!s.Task.empty()) j["task"] = s.Task;
  return j;
}

OrderedJson ToJSON(const Pause& p) {
  OrderedJson j = OrderedJson::object();
  j["start"] = p.Start;
  j["end"] = p.End;
  return j;
}

OrderedJson ToJSON(const Entry& e) {
  OrderedJson j = OrderedJson::object();
  j["observation_id"] = e.ObservationID;
  j["time"] = e.Time;
  j["app"] = e.App;
  j["title"] = e.Title;
  j["activity"] = e.Activity;
  j["category"] = e.Category;
  j["confidence"] = e.Confidence;
  if (!e.Task.empty()) j["task"] = e.Task;
  j["classified"] = e.Classified;
  return j;
}

namespace {

// Picks the ToJSON overload for T, so it serves each record type above. An empty vector still
// gives an empty array, never null.
template <typename T>
OrderedJson List(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const T& item : items) a.push_back(ToJSON(item));
  return a;
}

}  // namespace

OrderedJson ToJSON(const Day& d) {
  OrderedJson j = OrderedJson::object();
  j["day"] = d.Day;
  j["observations"] = d.Observations;
  j["segments"] = List(d.Segments);
  j["pauses"] = List(d.Pauses);
  j["journal"] = List(d.Journal);
  // Written only after NameTasks has found a title. The keys follow std::map's sorted order, not
  // the order of the segments.
  if (!d.TaskTitles.empty()) {
    OrderedJson titles = OrderedJson::object();
    for (const auto& [task, title] : d.TaskTitles) titles[task] = title;
    j["task_titles"] = std::move(titles);
  }
  return j;
}

OrderedJson ToJSON(const DayMinutes& m) {
  OrderedJson j = OrderedJson::object();
  j["day"] = m.Day;
  j["minutes"] = m.Minutes;
  return j;
}

}  // namespace qor::timeline
