// The stored form of a report day: fixed-width little-endian integers and
// length-prefixed texts, in the records' field order.
#include <bit>
#include <cstring>

#include "internal/daycache/daycache.hpp"

namespace qor::daycache::internal {

namespace {

// Bumped whenever the layout below changes.
constexpr uint32_t kLayout = 1;

class Writer {
 public:
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void I64(int64_t v) { Raw(&v, sizeof v); }
  void F64(double v) { I64(std::bit_cast<int64_t>(v)); }
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void Text(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  template <class T, class F>
  void List(const std::vector<T>& items, F each) {
    U32(static_cast<uint32_t>(items.size()));
    for (const T& i : items) each(i);
  }
  void Map(const std::map<std::string, std::string>& m) {
    U32(static_cast<uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
      Text(k);
      Text(v);
    }
  }
  void Map(const std::map<std::string, int64_t>& m) {
    U32(static_cast<uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
      Text(k);
      I64(v);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  static_assert(std::endian::native == std::endian::little, "the stored form is little-endian");
  void Raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string out_;
};

// Every read checks what is left, so a damaged body fails instead of
// reading past its end or allocating what its counts claim.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return in_.empty(); }

  uint32_t U32() {
    uint32_t v = 0;
    Raw(&v, sizeof v);
    return v;
  }
  int64_t I64() {
    int64_t v = 0;
    Raw(&v, sizeof v);
    return v;
  }
  double F64() { return std::bit_cast<double>(I64()); }
  bool Bool() {
    uint8_t v = 0;
    Raw(&v, 1);
    return v != 0;
  }
  std::string Text() {
    uint32_t n = U32();
    if (!ok_ || n > in_.size()) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  // A count of items each at least min_size bytes long.
  uint32_t Count(size_t min_size) {
    uint32_t n = U32();
    if (!ok_ || n > in_.size() / min_size) {
      ok_ = false;
      return 0;
    }
    return n;
  }

 private:
  void Raw(void* p, size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return;
    }
    std::memcpy(p, in_.data(), n);
    in_.remove_prefix(n);
  }
  std::string_view in_;
  bool ok_ = true;
};

}  // namespace

std::string Encode(Time day_start, Time day_end, const report::Day& d) {
  Writer w;
  w.U32(kLayout);
  w.I64(day_start.UnixNano());
  w.I64(day_end.UnixNano());
  const timeline::Day& t = d.Timeline;
  w.Text(t.Day);
  w.I64(t.Observations);
  w.List(t.Segments, [&](const timeline::Segment& s) {
    w.I64(s.Start);
    w.I64(s.End);
    w.Text(s.Category);
    w.Text(s.App);
    w.Text(s.Task);
  });
  w.List(t.Pauses, [&](const timeline::Pause& p) {
    w.I64(p.Start);
    w.I64(p.End);
  });
  w.List(t.Journal, [&](const timeline::Entry& e) {
    w.I64(e.ObservationID);
    w.I64(e.Time);
    w.Text(e.App);
    w.Text(e.Title);
    w.Text(e.Activity);
    w.Text(e.Category);
    w.F64(e.Confidence);
    w.Text(e.Task);
    w.Bool(e.Classified);
  });
  w.Map(t.TaskTitles);
  w.List(d.Events, [&](const report::Event& e) {
    w.I64(e.ObservationID);
    w.I64(e.TS.UnixNano());
    w.I64(e.TSOffset);
    w.Text(e.Day);
    w.I64(e.Time);
    w.Text(e.Source);
    w.Text(e.Kind);
    w.Text(e.App);
    w.Text(e.Title);
    w.Text(e.Task);
  });
  w.Map(d.Context);
  return w.Take();
}

Result<report::Day> Decode(std::string_view body, Time day_start, Time day_end) {
  Reader r(body);
  if (r.U32() != kLayout || !r.ok()) return Fail(Error("cached day: another layout"));
  if (r.I64() != day_start.UnixNano() || r.I64() != day_end.UnixNano()) {
    return Fail(Error("cached day: built for other bounds"));
  }
  report::Day d;
  timeline::Day& t = d.Timeline;
  t.Day = r.Text();
  t.Observations = r.I64();
  for (uint32_t n = r.Count(24); n > 0 && r.ok(); --n) {
    timeline::Segment s;
    s.Start = r.I64();
    s.End = r.I64();
    s.Category = r.Text();
    s.App = r.Text();
    s.Task = r.Text();
    t.Segments.push_back(std::move(s));
  }
  for (uint32_t n = r.Count(16); n > 0 && r.ok(); --n) {
    timeline::Pause p;
    p.Start = r.I64();
    p.End = r.I64();
    t.Pauses.push_back(p);
  }
  for (uint32_t n = r.Count(41); n > 0 && r.ok(); --n) {
    timeline::Entry e;
    e.ObservationID = r.I64();
    e.Time = r.I64();
    e.App = r.Text();
    e.Title = r.Text();
    e.Activity = r.Text();
    e.Category = r.Text();
    e.Confidence = r.F64();
    e.Task = r.Text();
    e.Classified = r.Bool();
    t.Journal.push_back(std::move(e));
  }
  for (uint32_t n = r.Count(8); n > 0 && r.ok(); --n) {
    std::string k = r.Text();
    t.TaskTitles[std::move(k)] = r.Text();
  }
  for (uint32_t n = r.Count(52); n > 0 && r.ok(); --n) {
    report::Event e;
    e.ObservationID = r.I64();
    e.TS = Time::FromUnixNano(r.I64());
    e.TSOffset = static_cast<int32_t>(r.I64());
    e.Day = r.Text();
    e.Time = r.I64();
    e.Source = r.Text();
    e.Kind = r.Text();
    e.App = r.Text();
    e.Title = r.Text();
    e.Task = r.Text();
    d.Events.push_back(std::move(e));
  }
  for (uint32_t n = r.Count(12); n > 0 && r.ok(); --n) {
    std::string k = r.Text();
    d.Context[std::move(k)] = r.I64();
  }
  if (!r.ok() || !r.AtEnd()) return Fail(Error("cached day: damaged"));
  return d;
}

}  // namespace qor::daycache::internal
