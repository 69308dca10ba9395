/*
 * Reads and writes JSON on top of nlohmann's Json and OrderedJson. DumpJSON uses the library's
 * dump unless the value holds RawJSON pieces, binary values tagged with kRawSubtype, which are
 * spliced in as their text and reindented to fit. Text from outside is repaired first (invalid
 * UTF-8, lone surrogate escapes), refused when brackets nest too deep, then parsed whole or
 * through LeanBuilder, which drops members by name and caps the value count. Compactor checks and
 * strips whitespace without recursion, and JsonFields decodes an object into caller variables by
 * key.
 */
#include "internal/base/json.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace qor {

namespace {

// Go escapes these inside strings so JSON can sit in HTML.
std::string EscapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // The three bytes of the line or paragraph separator become one six-character escape, and i
      // skips the two bytes after the first.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace {

// Marks the binary values that RawJSON makes.
constexpr std::uint64_t kRawSubtype = 0x716f72;

template <class J>
bool IsRaw(const J& v) {
  // Only binary values tagged with exactly kRawSubtype count as raw; other binary values are
  // dumped as the library writes them.
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawSubtype;
}

template <class J>
bool HoldsRaw(const J& v) {
  // Walks every element and member value; it decides whether Dump may use the library's dump or
  // must write the value by hand.
  if (IsRaw(v)) return true;
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (HoldsRaw(e)) return true;
    }
  }
  return false;
}

void Newline(int indent, int level, std::string& out) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

// Compact JSON text laid out as nlohmann's dump lays out a value: one member
// or element a line, ": " after keys, "{}" and "[]" kept together.
void Reindent(std::string_view text, int indent, int level, std::string& out) {
  // Tracks strings so brackets, commas and colons inside them are copied as they are, and copies
  // an escaped character with its backslash so an escaped quote does not end the string. With
  // indent 2 at level 0, {"a":[]} becomes "{", newline, two spaces, "a": [], newline, "}". Spaces
  // or newlines already in text are copied unchanged.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty container stays on one line, as "{}" or "[]", matching dump.
        if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) {
          out += text[++i];
        } else {
          Newline(indent, ++level, out);
        }
        break;
      case '}':
      case ']':
        Newline(indent, --level, out);
        out += c;
        break;
      case ',':
        out += c;
        Newline(indent, level, out);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
}

template <class J>
void WriteWithRaw(const J& v, int indent, int level, std::string& out) {
  if (IsRaw(v)) {
    const auto& bytes = v.get_binary();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // With no indent the raw text goes out exactly as stored.
    if (indent < 0) {
      out += text;
    } else {
      Reindent(text, indent, level, out);
    }
    return;
  }
  if (!v.is_structured() || v.empty()) {
    // Scalars and empty containers use the library's dump; replace turns invalid UTF-8 into U+FFFD
    // instead of throwing.
    out += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    return;
  }
  const bool object = v.is_object();
  out += object ? '{' : '[';
  bool first = true;
  // Containers are written by hand so raw pieces deeper inside can be spliced in; the layout
  // copies dump's, with a newline and indent before each entry when indenting.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    if (indent >= 0) Newline(indent, level + 1, out);
    if (object) {
      // The key is dumped as a JSON string so it gets the same escaping as member values.
      out += J(it.key()).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      out += indent >= 0 ? ": " : ":";
    }
    WriteWithRaw(*it, indent, level + 1, out);
  }
  if (indent >= 0) Newline(indent, level, out);
  out += object ? '}' : ']';
}

template <class J>
std::string Dump(const J& v, int indent, bool escape_html) {
  std::string s;
  if (HoldsRaw(v)) {
    WriteWithRaw(v, indent, 0, s);
  } else {
    s = v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  // HTML escaping runs over the whole written text, raw pieces included.
  return escape_html ? EscapeHTML(std::move(s)) : s;
}

}  // namespace

OrderedJson RawJSON(std::string_view compact) {
  // The text is kept as the bytes of a binary value tagged kRawSubtype and is written out without
  // being checked.
  return OrderedJson::binary(std::vector<std::uint8_t>(compact.begin(), compact.end()), kRawSubtype);
}

std::string DumpJSON(const OrderedJson& v, int indent, bool escape_html) { return Dump(v, indent, escape_html); }

std::string DumpJSON(const Json& v, int indent, bool escape_html) { return Dump(v, indent, escape_html); }

namespace {

// Nesting deeper than this is refused before parsing: the parser copes, but
// writing, copying and comparing such a value recurse once per level.
constexpr int kMaxParseDepth = 512;

bool TooDeep(std::string_view text) {
  // One pass counting brackets outside strings, stepping over escaped characters; it reports as
  // soon as depth passes kMaxParseDepth, so 513 nested brackets are refused and 512 pass.
  // Unbalanced text is left for the parser to reject.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxParseDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

namespace {

// The parser's reason as users read it: without the library's
// "[json.exception.…] " tag and without its "last read: '…'" echo, which
// repeats the input (megabytes of it for one bad answer); the line and
// column it names stay.
std::string ParserReason(std::string_view what) {
  if (StartsWith(what, "[json.exception.")) {
    // Drops the tag through its closing "] ".
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string out;
  constexpr std::string_view kLastRead = "; last read: '";
  if (size_t at = what.find(kLastRead); at != std::string_view::npos) {
    out = std::string(what.substr(0, at));
    // The expectation after the echo carries no input.
    constexpr std::string_view kExpected = "'; expected ";
    // For "syntax error ...; last read: 'abc'; expected value" the result is "syntax error ...;
    // expected value": the text before the echo plus the expectation from the last "'; expected "
    // on.
    if (size_t exp = what.rfind(kExpected); exp != std::string_view::npos && exp >= at) {
      out += what.substr(exp + 1);
    }
  } else {
    out = std::string(what);
  }
  constexpr size_t kMaxReason = 300;
  return CutBytes(out, kMaxReason);
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  if (TooDeep(text)) return Fail(fmt::format("invalid JSON: exceeded max depth of {}", kMaxParseDepth));
  try {
    // The library reports failure by throwing; the exception becomes an error value here.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail("invalid JSON: " + ParserReason(e.what()));
  }
}

Result<OrderedJson> ParseOrderedJSON(std::string_view text) {
  if (TooDeep(text)) return Fail(fmt::format("invalid JSON: exceeded max depth of {}", kMaxParseDepth));
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail("invalid JSON: " + ParserReason(e.what()));
  }
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at i, or -1 when there is none.
int UnicodeEscape(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

void ReplaceLoneSurrogates(std::string& s) {
  // In JSON a backslash stands only inside a string, where it begins an
  // escape: going from one escape to the next keeps in step with the
  // strings (text that is not JSON fails the parse whatever is rewritten).
  for (size_t i = s.find('\\'); i != std::string::npos; i = s.find('\\', i)) {
    const int unit = UnicodeEscape(s, i);
    if (unit < 0) {
      i += 2;  // another escape: the backslash and the character it escapes
      continue;
    }
    // A high surrogate followed at once by a low-surrogate escape is a valid pair and is passed
    // over as 12 characters.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = UnicodeEscape(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) s.replace(i + 2, 4, "FFFD");
    i += 6;
  }
}

Result<Json> ParseOutsideJSON(std::string text) {
  // Invalid UTF-8 is replaced first, then lone surrogates, so the parser gets neither, each of
  // which it would reject.
  if (!ValidUTF8(text)) text = ToValidUTF8(text);
  ReplaceLoneSurrogates(text);
  return ParseJSON(text);
}

namespace {

// Builds the tree of a SAX parse, leaving out each member whose name keep
// refuses (and all inside it) and stopping past max kept values. Our own
// rather than the parser's callback form, whose end of every object scans
// all of its container's members again: quadratic in a long list.
class LeanBuilder {
 public:
  // keep is held by reference and must outlive the builder.
  LeanBuilder(const std::function<bool(std::string_view)>& keep, size_t max) : keep_(keep), max_(max) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(Json::number_integer_t v) { return Add(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Add(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return Add(v); }
  bool string(std::string& v) { return Add(std::move(v)); }
  bool binary(Json::binary_t& v) { return Add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // Keys inside a left-out value are ignored; a refused key makes its value left out; each kept
  // key counts toward max like a value.
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (!keep_(k)) {
      skip_next_ = true;
      return true;
    }
    key_ = std::move(k);
    return Count();
  }
  // Returning false stops the parse; the message is kept for ParserReason.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool over() const { return over_; }
  const std::string& error() const { return error_; }
  Json& root() { return root_; }

 private:
  bool Count() {
    // over_ records that the stop came from the cap, so a false return can be told from a parse
    // error; with max 2 the third kept key or value sets it.
    over_ = ++kept_ > max_;
    return !over_;
  }
  // Whether the value the parser is at is left out, and then passes it.
  bool Skipped() {
    if (skip_ > 0) return true;
    // skip_next_ is used by exactly the next value, scalar or container.
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }
  // The value where the parser stands: the root, an element or a member.
  // The container open last gets no other value while its child is open,
  // so the pointer to that child stays good until it closes.
  Json* Place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Assigning by key replaces an earlier member of the same name, so a repeated key keeps its
    // last value.
    return &(parent[key_] = std::move(v));
  }
  bool Add(Json v) {
    if (Skipped()) return true;
    if (!Count()) return false;
    Place(std::move(v));
    return true;
  }
  bool Open(Json empty) {
    // A container inside a left-out value only deepens skip_; a left-out member's own container
    // starts skip_ at 1; a kept container is placed and its address pushed on open_ for its
    // children.
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (Skipped()) {
      skip_ = 1;
      return true;
    }
    if (!Count()) return false;
    open_.push_back(Place(std::move(empty)));
    return true;
  }
  bool Close() {
    // Closing inside a left-out value steps skip_ back; when it reaches 0 the left-out value has
    // ended and later values are kept again.
    if (skip_ > 0) {
      --skip_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  const std::function<bool(std::string_view)>& keep_;
  const size_t max_;
  size_t kept_ = 0;
  bool over_ = false;
  std::string error_;
  Json root_;
  // The kept containers still open, innermost last; the last one receives each new value.
  std::vector<Json*> open_;
  std::string key_;
  size_t skip_ = 0;  // depth inside a left-out member's value
  bool skip_next_ = false;  // the next value is a left-out member's
};

}  // namespace

Result<Json> ParseOutsideJSON(std::string text, const std::function<bool(std::string_view name)>& keep,
                              size_t max_values) {
  if (!ValidUTF8(text)) text = ToValidUTF8(text);
  ReplaceLoneSurrogates(text);
  if (TooDeep(text)) return Fail(fmt::format("invalid JSON: exceeded max depth of {}", kMaxParseDepth));
  LeanBuilder b(keep, max_values);
  // sax_parse returns true only when the text parsed and the builder accepted every event.
  if (Json::sax_parse(text.begin(), text.end(), &b)) return std::move(b.root());
  if (b.over()) {
    // Wrapping ErrJSONTooManyValues lets callers tell the cap from bad JSON with Is.
    return Fail(Error::Wrapping(fmt::format("more than {} JSON values", max_values), {ErrJSONTooManyValues}));
  }
  return Fail("invalid JSON: " + ParserReason(b.error()));
}

namespace {

// One character in Quote's escaping, with the outer quotes swapped for single ones; the two quote
// characters are handled apart.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  std::string out = "'";
  out.append(q, 1, q.size() - 2).push_back('\'');
  return out;
}

// A non-recursive scanner: a stack of open containers bounds the depth.
class Compactor {
 public:
  Compactor(std::string_view s, int max_depth) : s_(s), max_depth_(max_depth) {}

  // A state machine over expect, with a stack of the open brackets: each token is checked against
  // what may come next and copied to out_, whitespace between tokens dropped. So " [1, {"a" :
  // true}] " becomes [1,{"a":true}]. No value is built and nothing recurses.
  Result<std::string> Run() {
    out_.reserve(s_.size());
    enum class Expect { kValue, kAfterValue, kKeyOrEnd, kKey, kColon, kValueOrEnd };
    Expect expect = Expect::kValue;
    std::vector<char> stack;
    for (;;) {
      SkipSpace();
      // A finished top-level value ends the run; anything but whitespace after it is an error.
      if (expect == Expect::kAfterValue && stack.empty()) {
        if (pos_ < s_.size()) return Bad("after top-level value");
        return std::move(out_);
      }
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      char c = s_[pos_];
      switch (expect) {
        case Expect::kValue:
        case Expect::kValueOrEnd:
          if (expect == Expect::kValueOrEnd && c == ']') {
            out_ += c;
            ++pos_;
            stack.pop_back();
            expect = Expect::kAfterValue;
            break;
          }
          if (c == '{' || c == '[') {
            // The stack size before this bracket is the depth, so max_depth 2 accepts [[1]] and
            // refuses [[[1]]].
            if (static_cast<int>(stack.size()) >= max_depth_) {
              return Fail(Error::Wrapping(
                  fmt::format("exceeded max depth: nesting is deeper than {} levels", max_depth_),
                  {ErrJSONTooDeep}));
            }
            stack.push_back(c);
            out_ += c;
            ++pos_;
            // These states let an empty {} or [] close at once; after a comma kKey and kValue
            // refuse a closing bracket, so trailing commas fail.
            expect = c == '{' ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
            break;
          }
          QOR_RETURN_IF_ERROR(Scalar());
          expect = Expect::kAfterValue;
          break;
        case Expect::kKeyOrEnd:
        case Expect::kKey:
          if (expect == Expect::kKeyOrEnd && c == '}') {
            out_ += c;
            ++pos_;
            stack.pop_back();
            expect = Expect::kAfterValue;
            break;
          }
          if (c != '"') return Bad("looking for beginning of object key string");
          QOR_RETURN_IF_ERROR(String());
          expect = Expect::kColon;
          break;
        case Expect::kColon:
          if (c != ':') return Bad("after object key");
          out_ += c;
          ++pos_;
          expect = Expect::kValue;
          break;
        case Expect::kAfterValue:
          // The innermost open bracket decides whether a comma leads to a key or a value; a close
          // leaves expect at kAfterValue for the level outside.
          if (stack.back() == '{') {
            if (c == ',') {
              out_ += c;
              ++pos_;
              expect = Expect::kKey;
            } else if (c == '}') {
              out_ += c;
              ++pos_;
              stack.pop_back();
            } else {
              return Bad("after object key:value pair");
            }
          } else {
            if (c == ',') {
              out_ += c;
              ++pos_;
              expect = Expect::kValue;
            } else if (c == ']') {
              out_ += c;
              ++pos_;
              stack.pop_back();
            } else {
              return Bad("after array element");
            }
          }
          break;
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  std::unexpected<Error> Bad(std::string_view context) {
    // Every caller has already made sure pos_ is inside the text.
    return Fail(fmt::format("invalid character {} {}", QuoteChar(s_[pos_]), context));
  }
  Status Scalar() {
    char c = s_[pos_];
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    // A literal is matched character by character, failing at the first mismatch or when the text
    // ends early, as with "tru" at the end.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (c == lit[0]) {
        for (size_t k = 0; k < lit.size(); ++k) {
          if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
          if (s_[pos_] != lit[k]) {
            return Bad(fmt::format("in literal {} (expecting {})", lit, QuoteChar(lit[k])));
          }
          out_ += s_[pos_++];
        }
        return OK();
      }
    }
    return Bad("looking for beginning of value");
  }
  Status String() {
    // Escapes are checked but the string is copied as written from its opening quote; raw bytes
    // below 0x20 are refused.
    size_t start = pos_++;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        out_.append(s_.substr(start, pos_ - start));
        return OK();
      }
      if (c < 0x20) return Bad("in string literal");
      if (c == '\\') {
        ++pos_;
        // A backslash as the last character ends in the end-of-input error.
        if (pos_ >= s_.size()) break;
        char e = s_[pos_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++pos_;
            if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
            if (!isxdigit(static_cast<unsigned char>(s_[pos_]))) {
              return Bad("in \\u hexadecimal character escape");
            }
          }
        } else if (!strchr("\"\\/bfnrt", e) || e == 0) {
          return Bad("in string escape code");
        }
      }
      ++pos_;
    }
    return Fail("unexpected end of JSON input");
  }
  Status Number() {
    // Optional minus, then a single 0 or a run of digits, an optional fraction and an optional
    // signed exponent, copied as written; "01" stops after the 0, and the 1 then fails as the next
    // token.
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto end_check = [&]() -> Status {
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      return OK();
    };
    if (s_[pos_] == '-') {
      ++pos_;
      QOR_RETURN_IF_ERROR(end_check());
      if (!digit()) return Bad("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      QOR_RETURN_IF_ERROR(end_check());
      if (!digit()) return Bad("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      QOR_RETURN_IF_ERROR(end_check());
      if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
      QOR_RETURN_IF_ERROR(end_check());
      if (!digit()) return Bad("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    out_.append(s_.substr(start, pos_ - start));
    return OK();
  }

  std::string_view s_;
  int max_depth_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> CompactJSON(std::string_view text, int max_depth) {
  return Compactor(text, max_depth).Run();
}

bool JSONHasMoreValuesThan(std::string_view text, size_t max) {
  // A cheap count without parsing: each string, member names included, each opening bracket and
  // each run of letters, digits, '-', '+' or '.' counts one. {"a":1,"b":[true]} counts 6: the
  // object, "a", 1, "b", the array, true.
  size_t count = 0;
  bool in_scalar = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A string, value or member name; its contents are skipped whole.
      in_scalar = false;
      if (++count > max) return true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash skips the next character, so an escaped quote stays inside the string.
        if (text[i] == '\\') ++i;
      }
      continue;
    }
    // Numbers, true, false and null are runs of these; a run is one value.
    const bool scalar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
    if (scalar && !in_scalar && ++count > max) return true;
    in_scalar = scalar;
    if ((c == '{' || c == '[') && ++count > max) return true;
  }
  return false;
}

std::string JSONTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    // Binary and other library types all read as "value".
    default: return "value";
  }
}

Error JSONTypeError(const Json& value, const std::string& key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(value), Quote(key),
                want);
}

JsonFields& JsonFields::Custom(std::string key, Setter set) {
  // Fields stay in registration order; Decode takes the first matching entry.
  fields_.emplace_back(std::move(key), std::move(set));
  return *this;
}

namespace {

Result<int64_t> AsInt(const Json& v, const std::string& key, std::string_view want) {
  // Floats are refused even when whole, as is an unsigned value above INT64_MAX.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(JSONTypeError(v, key, want));
    return static_cast<int64_t>(u);
  }
  return Fail(JSONTypeError(v, key, want));
}

}  // namespace

JsonFields& JsonFields::Field(std::string key, std::string* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    if (!v.is_string()) return Fail(JSONTypeError(v, k, "string"));
    *t = v.get<std::string>();
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, bool* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    if (!v.is_boolean()) return Fail(JSONTypeError(v, k, "bool"));
    *t = v.get<bool>();
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, int* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    QOR_ASSIGN_OR_RETURN(int64_t n, AsInt(v, k, "int"));
    // 3000000000 passes AsInt as an int64 but fails this 32-bit range check.
    if (n < INT32_MIN || n > INT32_MAX) return Fail(JSONTypeError(v, k, "int"));
    *t = static_cast<int>(n);
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, int64_t* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    QOR_ASSIGN_OR_RETURN(*t, AsInt(v, k, "int64"));
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, double* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    if (!v.is_number()) return Fail(JSONTypeError(v, k, "float64"));
    *t = v.get<double>();
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, std::vector<std::string>* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    if (!v.is_array()) return Fail(JSONTypeError(v, k, "[]string"));
    std::vector<std::string> out;
    // The list is built aside and moved in only when every element is a string, so a failure
    // leaves *t unchanged.
    for (const auto& item : v) {
      if (!item.is_string()) return Fail(JSONTypeError(item, k, "string"));
      out.push_back(item.get<std::string>());
    }
    *t = std::move(out);
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, std::map<std::string, std::string>* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    if (!v.is_object()) return Fail(JSONTypeError(v, k, "map[string]string"));
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) return Fail(JSONTypeError(it.value(), k, "string"));
      out[it.key()] = it.value().get<std::string>();
    }
    *t = std::move(out);
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, std::optional<std::string>* t) {
  // Decode never passes null to a setter, so a JSON null leaves the optional as it was.
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    if (!v.is_string()) return Fail(JSONTypeError(v, k, "string"));
    *t = v.get<std::string>();
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, std::optional<bool>* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    if (!v.is_boolean()) return Fail(JSONTypeError(v, k, "bool"));
    *t = v.get<bool>();
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, std::optional<int64_t>* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string& k) -> Status {
    QOR_ASSIGN_OR_RETURN(int64_t n, AsInt(v, k, "int64"));
    *t = n;
    return OK();
  });
}
JsonFields& JsonFields::Field(std::string key, Json* t) {
  return Custom(std::move(key), [t](const Json& v, const std::string&) -> Status {
    *t = v;
    return OK();
  });
}

Status JsonFields::Decode(const Json& object) const {
  // Each member is matched first by exact name, then ignoring ASCII case; an unknown member fails
  // the whole decode, even when its value is null. Null values are skipped after matching, and the
  // first failing setter stops the decode, keeping what earlier members already set.
  if (!object.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into an object", JSONTypeName(object)));
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const Setter* set = nullptr;
    for (const auto& [name, fn] : fields_) {
      if (name == key) {
        set = &fn;
        break;
      }
    }
    if (!set) {
      for (const auto& [name, fn] : fields_) {
        if (EqualFoldAscii(name, key)) {
          set = &fn;
          break;
        }
      }
    }
    if (!set) return Fail("json: unknown field " + Quote(key));
    if (it.value().is_null()) continue;
    QOR_RETURN_IF_ERROR((*set)(it.value(), key));
  }
  return OK();
}

Status JsonFields::DecodeText(std::string_view text) const {
  // Parsing through ParseJSON brings its depth limit and shortened error texts.
  QOR_ASSIGN_OR_RETURN(Json v, ParseJSON(text));
  return Decode(v);
}

}  // namespace qor
