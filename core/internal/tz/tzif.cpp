// TZif files (RFC 8536, versions 1 to 4). Every count and index is checked
// against the bytes at hand before it is used: a cut or doctored file is an
// error, never a read past its end.
#include <cstring>

#include "internal/tz/internal.hpp"

namespace qor::tz {

namespace {

using internal::LocalType;

// A cursor over the file's bytes that reads big-endian integers; only Skip checks the bounds, so
// every other read relies on the caller having first compared Left() with the bytes it will take.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  size_t Left() const { return b_.size() - i_; }
  // n is 64-bit so that a size summed from header counts is compared whole; on failure the cursor
  // stays where it was.
  bool Skip(uint64_t n) {
    if (n > Left()) return false;
    i_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view Take(size_t n) {  // callers check Left() first
    std::string_view v = b_.substr(i_, n);
    i_ += n;
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(b_[i_++]); }
  uint32_t U32() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | U8();
    return v;
  }
  // The 32-bit pattern is made signed before it is widened, so 0xFFFFFFFF gives -1, not
  // 4294967295.
  int64_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() {
    uint64_t v = (static_cast<uint64_t>(U32()) << 32) | U32();
    return static_cast<int64_t>(v);
  }
  std::string_view Rest() const { return b_.substr(i_); }

 private:
  std::string_view b_;
  size_t i_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Bytes of the data block that follows, with times of time_size bytes.
  uint64_t DataSize(uint64_t time_size) const {
    // Computed in 64 bits, so counts near 2^32 cannot wrap. For example, timecnt 2, typecnt 1,
    // charcnt 4, the rest 0, time_size 8: 2×8 + 2 + 6 + 4 = 28 bytes.
    return uint64_t{timecnt} * time_size + timecnt + uint64_t{typecnt} * 6 + charcnt +
           uint64_t{leapcnt} * (time_size + 4) + isstdcnt + isutcnt;
  }
};

constexpr size_t kHeaderSize = 44;

std::optional<Header> ReadHeader(Reader& r) {
  if (r.Left() < kHeaderSize) return std::nullopt;
  std::string_view head = r.Take(kHeaderSize);
  if (head.substr(0, 4) != "TZif") return std::nullopt;
  // The six counts start at byte 20, after the 4-byte magic, the version byte and 15 reserved
  // bytes.
  Reader h(head.substr(20));
  Header out;
  out.version = head[4];
  out.isutcnt = h.U32();
  out.isstdcnt = h.U32();
  out.leapcnt = h.U32();
  out.timecnt = h.U32();
  out.typecnt = h.U32();
  out.charcnt = h.U32();
  return out;
}

class Parser {
 public:
  Parser(std::string name, std::string_view bytes) : name_(std::move(name)), r_(bytes) {}

  Result<ZonePtr> Parse() {
    auto first = ReadHeader(r_);
    if (!first) return Bad("not a TZif file");
    // Version 0 is the first format; '2' and later add a second header and
    // block of 64-bit times, then the footer. The first block is only skipped.
    const bool v2 = first->version >= '2';
    // A version byte of 0 is the first format; any byte from '2' up is read as a later one.
    if (first->version != 0 && !v2) return Bad("unknown TZif version");
    Header h = *first;
    uint64_t time_size = 4;
    if (v2) {
      // The first block is skipped at its 4-byte-time size, which leads to the second header.
      if (!r_.Skip(first->DataSize(4))) return Bad("truncated data");
      auto second = ReadHeader(r_);
      if (!second) return Bad("truncated or missing second header");
      h = *second;
      time_size = 8;
    }
    // Once this passes, the unchecked reads below stay inside the bytes, because DataSize covers
    // every one of them.
    QOR_RETURN_IF_ERROR(CheckCounts(h, time_size));

    std::vector<int64_t> times(h.timecnt);
    for (auto& t : times) t = time_size == 8 ? r_.I64() : r_.I32();
    // Times must rise strictly; two equal times are refused.
    for (size_t k = 1; k < times.size(); ++k) {
      if (times[k] <= times[k - 1]) return Bad("transition times out of order");
    }
    std::vector<uint8_t> type_of(h.timecnt);
    for (auto& t : type_of) {
      t = r_.U8();
      // Each transition must name a type that exists, so later lookups may index types without a
      // check.
      if (t >= h.typecnt) return Bad("transition to a missing local time type");
    }
    struct RawType {
      int32_t offset;
      uint8_t dst, abbrev_at;
    };
    std::vector<RawType> raw(h.typecnt);
    for (auto& t : raw) {
      t.offset = static_cast<int32_t>(r_.U32());
      t.dst = r_.U8();
      t.abbrev_at = r_.U8();
      if (t.offset < -internal::kMaxOffset || t.offset > internal::kMaxOffset) {
        return Bad("UTC offset out of range");
      }
      if (t.dst > 1) return Bad("bad daylight time flag");
      // Together with the NUL search below, this keeps every abbreviation inside the character
      // block; types may share characters.
      if (t.abbrev_at >= h.charcnt) return Bad("abbreviation index out of range");
    }
    std::string_view chars = r_.Take(h.charcnt);
    std::vector<LocalType> types;
    types.reserve(raw.size());
    for (const auto& t : raw) {
      size_t end = chars.find('\0', t.abbrev_at);
      if (end == std::string_view::npos) return Bad("abbreviation not terminated");
      types.push_back(
          {t.offset, t.dst == 1, std::string(chars.substr(t.abbrev_at, end - t.abbrev_at))});
    }
    // Leap seconds and the standard/UT indicators only matter to readers
    // that keep TAI or rebuild POSIX rules; Unix time has no leap seconds.
    (void)r_.Skip(uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt);

    std::optional<internal::PosixRule> rule;
    if (v2) {
      QOR_ASSIGN_OR_RETURN(rule, Footer());
    } else if (r_.Left() != 0) {
      return Bad("bytes after the data");
    }
    return std::make_shared<internal::TableZone>(
        std::move(name_), std::move(times), std::move(type_of), std::move(types), std::move(rule));
  }

 private:
  std::unexpected<Error> Bad(std::string_view what) const {
    return Fail(Errorf("time zone {}: {}", name_, what));
  }

  Status CheckCounts(const Header& h, uint64_t time_size) const {
    // Refusing zero types is what keeps the table zone's type list non-empty.
    if (h.typecnt == 0) return Bad("no local time types");
    if (h.charcnt == 0) return Bad("no abbreviations");
    if (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) return Bad("bad standard/wall indicator count");
    if (h.isutcnt != 0 && h.isutcnt != h.typecnt) return Bad("bad UT/local indicator count");
    if (h.DataSize(time_size) > r_.Left()) return Bad("truncated data");
    return OK();
  }

  // "\n<POSIX rule>\n" ending the file; an empty rule means none.
  Result<std::optional<internal::PosixRule>> Footer() {
    std::string_view rest = r_.Rest();
    // At least two bytes: "\n\n" is the shortest footer and holds an empty rule.
    if (rest.size() < 2 || rest.front() != '\n') return Bad("missing footer");
    size_t end = rest.find('\n', 1);
    if (end == std::string_view::npos) return Bad("footer not terminated");
    // The footer's closing newline must be the file's last byte.
    if (end + 1 != rest.size()) return Bad("bytes after the footer");
    std::string_view text = rest.substr(1, end - 1);
    // An empty rule gives a zone with no rule after its last transition.
    if (text.empty()) return std::optional<internal::PosixRule>();
    auto rule = internal::ParsePosixRule(text);
    if (!rule) return Fail(Wrap(rule.error(), "time zone {}", name_));
    return std::optional<internal::PosixRule>(std::move(*rule));
  }

  std::string name_;
  Reader r_;
};

}  // namespace

// The name is the zone's name and is also used in its error messages.
Result<ZonePtr> ParseTZif(std::string name, std::string_view bytes) {
  return Parser(std::move(name), bytes).Parse();
}

}  // namespace qor::tz
