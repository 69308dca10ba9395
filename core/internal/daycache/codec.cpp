// The stored form of a report day: integers as variable-length numbers
// (signed ones zigzagged, times and ids as the step from the one before),
// each distinct text once and then by number, in the records' field order.
// A year's days are written in one transaction, so their size is most of
// what building them costs beyond the rows.
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/daycache/daycache.hpp"

namespace qor::daycache::internal {

namespace {

// Bumped whenever the layout below changes.
constexpr uint32_t kLayout = 2;

uint64_t Zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : 0); }
int64_t Unzigzag(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
// Steps wrap around instead of overflowing.
int64_t Step(int64_t v, int64_t prev) { return static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(prev)); }
int64_t AddStep(int64_t prev, int64_t step) {
  return static_cast<int64_t>(static_cast<uint64_t>(prev) + static_cast<uint64_t>(step));
}

class Writer {
 public:
  // The texts are looked up by view: the day being written outlives the
  // writer.
  void Fixed32(uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void U(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void I(int64_t v) { U(Zigzag(v)); }
  // v as the step from prev, which becomes v.
  void Delta(int64_t v, int64_t& prev) {
    I(Step(v, prev));
    prev = v;
  }
  void F64(double v) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    out_.append(reinterpret_cast<const char*>(&b), sizeof b);
  }
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  // 0 and the text the first time, its number (from 1) after.
  void Text(std::string_view s) {
    auto [it, fresh] = seen_.try_emplace(s, seen_.size() + 1);
    if (!fresh) {
      U(it->second);
      return;
    }
    U(0);
    U(s.size());
    out_.append(s);
  }
  template <class T, class F>
  void List(const std::vector<T>& items, F each) {
    U(items.size());
    for (const T& i : items) each(i);
  }
  void Map(const std::map<std::string, std::string>& m) {
    U(m.size());
    for (const auto& [k, v] : m) {
      Text(k);
      Text(v);
    }
  }
  void Map(const std::map<std::string, int64_t>& m) {
    U(m.size());
    for (const auto& [k, v] : m) {
      Text(k);
      I(v);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  static_assert(std::endian::native == std::endian::little, "the stored form is little-endian");
  std::string out_;
  std::unordered_map<std::string_view, uint64_t> seen_;
};

// Every read checks what is left, so a damaged body fails instead of
// reading past its end or allocating what its counts claim.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return in_.empty(); }

  uint32_t Fixed32() {
    uint32_t v = 0;
    Raw(&v, sizeof v);
    return v;
  }
  uint64_t U() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && ok_; shift += 7) {
      if (in_.empty()) break;
      const auto b = static_cast<uint8_t>(in_.front());
      in_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok_ = false;
    return 0;
  }
  int64_t I() { return Unzigzag(U()); }
  int64_t Delta(int64_t& prev) {
    prev = AddStep(prev, I());
    return prev;
  }
  double F64() {
    uint64_t b = 0;
    Raw(&b, sizeof b);
    return std::bit_cast<double>(b);
  }
  bool Bool() {
    uint8_t v = 0;
    Raw(&v, 1);
    return v != 0;
  }
  // Assigned, so that a text read into a day read before keeps its room.
  void Text(std::string& out) {
    const uint64_t id = U();
    if (!ok_) return out.clear();
    if (id != 0) {
      if (id > texts_.size()) {
        ok_ = false;
        return out.clear();
      }
      out.assign(texts_[id - 1]);
      return;
    }
    const uint64_t n = U();
    if (!ok_ || n > in_.size()) {
      ok_ = false;
      return out.clear();
    }
    std::string_view t = in_.substr(0, n);
    in_.remove_prefix(n);
    texts_.push_back(t);
    out.assign(t);
  }
  std::string Text() {
    std::string s;
    Text(s);
    return s;
  }
  // A count of items each at least min_size bytes long.
  uint64_t Count(size_t min_size) {
    const uint64_t n = U();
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
  std::vector<std::string_view> texts_;  // views into the body, at most one per byte of it
};

}  // namespace

std::string Encode(Time day_start, Time day_end, const report::Day& d) {
  Writer w;
  w.Fixed32(kLayout);
  w.I(day_start.UnixNano());
  w.I(day_end.UnixNano());
  const timeline::Day& t = d.Timeline;
  w.Text(t.Day);
  w.I(t.Observations);
  int64_t start = 0, id = 0, time = 0;
  w.List(t.Segments, [&](const timeline::Segment& s) {
    w.Delta(s.Start, start);
    w.I(Step(s.End, s.Start));
    w.Text(s.Category);
    w.Text(s.App);
    w.Text(s.Task);
  });
  start = 0;
  w.List(t.Pauses, [&](const timeline::Pause& p) {
    w.Delta(p.Start, start);
    w.I(Step(p.End, p.Start));
  });
  w.List(t.Journal, [&](const timeline::Entry& e) {
    w.Delta(e.ObservationID, id);
    w.Delta(e.Time, time);
    w.Text(e.App);
    w.Text(e.Title);
    w.Text(e.Activity);
    w.Text(e.Category);
    w.F64(e.Confidence);
    w.Text(e.Task);
    w.Bool(e.Classified);
  });
  w.Map(t.TaskTitles);
  id = 0;
  int64_t ts = day_start.UnixNano();
  w.List(d.Events, [&](const report::Event& e) {
    w.Delta(e.ObservationID, id);
    w.Delta(e.TS.UnixNano(), ts);
    w.I(e.TSOffset);
    w.Text(e.Day);
    w.I(e.Time);
    w.Text(e.Source);
    w.Text(e.Kind);
    w.Text(e.App);
    w.Text(e.Title);
    w.Text(e.Task);
  });
  w.Map(d.Context);
  return w.Take();
}

Status DecodeInto(std::string_view body, Time day_start, Time day_end, report::Day& d) {
  Reader r(body);
  if (r.Fixed32() != kLayout || !r.ok()) return Fail(Error("cached day: another layout"));
  if (r.I() != day_start.UnixNano() || r.I() != day_end.UnixNano()) {
    return Fail(Error("cached day: built for other bounds"));
  }
  // Each list is sized once from its count, which the body's length
  // bounds, and its items are filled in place: a day read into the day
  // read before reuses its room instead of allocating again.
  timeline::Day& t = d.Timeline;
  r.Text(t.Day);
  t.Observations = r.I();
  int64_t start = 0, id = 0, time = 0;
  // The least bytes an item takes: one a field, eight a number with a
  // fraction.
  t.Segments.resize(r.Count(5));
  for (timeline::Segment& s : t.Segments) {
    if (!r.ok()) break;
    s.Start = r.Delta(start);
    s.End = AddStep(s.Start, r.I());
    r.Text(s.Category);
    r.Text(s.App);
    r.Text(s.Task);
  }
  start = 0;
  t.Pauses.resize(r.ok() ? r.Count(2) : 0);
  for (timeline::Pause& p : t.Pauses) {
    if (!r.ok()) break;
    p.Start = r.Delta(start);
    p.End = AddStep(p.Start, r.I());
  }
  t.Journal.resize(r.ok() ? r.Count(16) : 0);
  for (timeline::Entry& e : t.Journal) {
    if (!r.ok()) break;
    e.ObservationID = r.Delta(id);
    e.Time = r.Delta(time);
    r.Text(e.App);
    r.Text(e.Title);
    r.Text(e.Activity);
    r.Text(e.Category);
    e.Confidence = r.F64();
    r.Text(e.Task);
    e.Classified = r.Bool();
  }
  t.TaskTitles.clear();
  for (uint64_t n = r.ok() ? r.Count(2) : 0; n > 0 && r.ok(); --n) {
    std::string k = r.Text();
    r.Text(t.TaskTitles[std::move(k)]);
  }
  id = 0;
  int64_t ts = day_start.UnixNano();
  d.Events.resize(r.ok() ? r.Count(10) : 0);
  for (report::Event& e : d.Events) {
    if (!r.ok()) break;
    e.ObservationID = r.Delta(id);
    e.TS = Time::FromUnixNano(r.Delta(ts));
    e.TSOffset = static_cast<int32_t>(r.I());
    r.Text(e.Day);
    e.Time = r.I();
    r.Text(e.Source);
    r.Text(e.Kind);
    r.Text(e.App);
    r.Text(e.Title);
    r.Text(e.Task);
  }
  d.Context.clear();
  for (uint64_t n = r.ok() ? r.Count(2) : 0; n > 0 && r.ok(); --n) {
    std::string k = r.Text();
    d.Context[std::move(k)] = r.I();
  }
  if (!r.ok() || !r.AtEnd()) return Fail(Error("cached day: damaged"));
  return OK();
}

Result<report::Day> Decode(std::string_view body, Time day_start, Time day_end) {
  report::Day d;
  QOR_RETURN_IF_ERROR(DecodeInto(body, day_start, day_end, d));
  return d;
}

size_t Weight(const report::Day& d) {
  // Texts by their length, numbers by eight bytes: the size of a plain
  // fixed-width form, which tracks what the day takes in memory better
  // than its packed stored form does.
  auto text = [](const std::string& s) { return 4 + s.size(); };
  const timeline::Day& t = d.Timeline;
  size_t n = 32 + text(t.Day);
  for (const timeline::Segment& s : t.Segments) n += 16 + text(s.Category) + text(s.App) + text(s.Task);
  n += 4 + 16 * t.Pauses.size() + 4;
  for (const timeline::Entry& e : t.Journal) {
    n += 25 + text(e.App) + text(e.Title) + text(e.Activity) + text(e.Category) + text(e.Task);
  }
  n += 4;
  for (const auto& [k, v] : t.TaskTitles) n += text(k) + text(v);
  n += 4;
  for (const report::Event& e : d.Events) {
    n += 32 + text(e.Day) + text(e.Source) + text(e.Kind) + text(e.App) + text(e.Title) + text(e.Task);
  }
  n += 4;
  for (const auto& [k, v] : d.Context) n += text(k) + 8;
  return n;
}

}  // namespace qor::daycache::internal
