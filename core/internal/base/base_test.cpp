#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sync.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"

namespace qor {
namespace {

const Error kA = Error::Sentinel("a failed");
const Error kB = Error::Sentinel("b failed");

struct Payload {
  int code;
};

TEST(Error, IdentityThroughWrappingAndTwoCauses) {
  Error one = Wrap(kA, "open {}", "/x");
  EXPECT_EQ(one.Message(), "open /x: a failed");
  EXPECT_TRUE(Is(one, kA));
  EXPECT_FALSE(Is(one, kB));
  // A sentinel with the same text is a different error.
  EXPECT_FALSE(Is(one, Error::Sentinel("a failed")));

  Error both = Wrap(Wrap2(one, kB, "{}: {}"), "outer");
  EXPECT_EQ(both.Message(), "outer: open /x: a failed: b failed");
  EXPECT_TRUE(Is(both, kA));
  EXPECT_TRUE(Is(both, kB));

  Error typed = Error::WithPayload("bad status", Payload{404});
  Error wrapped = Wrap2(kA, Wrap(typed, "fetch"), "{}; {}");
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->code, 404);
  EXPECT_EQ(As<Payload>(kA), nullptr);

  Error joined = Join({kA, Errorf("x = {}: want 1", 2)});
  EXPECT_EQ(joined.Message(), "a failed\nx = 2: want 1");
  EXPECT_TRUE(Is(joined, kA));
}

Status Chain(bool fail) {
  auto inner = [&]() -> Result<int> {
    if (fail) return Fail(kA);
    return 7;
  };
  QOR_ASSIGN_OR_RETURN(int v, inner());
  if (v != 7) return Fail("wrong");
  QOR_RETURN_IF_ERROR(Status(OK()));
  return OK();
}

TEST(Error, Macros) {
  EXPECT_TRUE(Chain(false).has_value());
  EXPECT_TRUE(Is(Chain(true), kA));
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, std::chrono::hours(1));
  std::atomic<int> calls{0};
  auto reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().has_value());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // Registering after the end runs at once.
  auto late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  child_cancel();
}

TEST(Context, DeadlineEndsWaitersAndSleep) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // The timer thread fires callbacks too, not only readers of Done.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !fired && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fired.load());
  cancel();
}

// A child's deadline is the earlier of its own and its parent's, and the
// parent is still running when it is compared.
TEST(Context, AChildsDeadlineNeverExtendsItsParents) {
  using std::chrono::hours;
  using std::chrono::minutes;
  auto [parent, cancel] = WithTimeout(Context::Background(), hours(2));
  const SteadyTime parents = *parent.Deadline();
  struct Case {
    const char* name;
    Duration child;
    bool child_wins;
  } cases[] = {
      {"a later deadline keeps the parent's", hours(5), false},
      {"an earlier deadline is the child's own", minutes(30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    auto [child, cc] = WithTimeout(parent, c.child);
    ASSERT_FALSE(parent.Done());
    ASSERT_TRUE(child.Deadline().has_value());
    if (c.child_wins) {
      EXPECT_LT(*child.Deadline(), parents);
      EXPECT_GE(*child.Deadline(), began + c.child);
    } else {
      EXPECT_EQ(*child.Deadline(), parents);
    }
    // A grandchild without a deadline of its own inherits the nearest.
    auto [grandchild, gc] = WithCancel(child);
    EXPECT_EQ(grandchild.Deadline(), child.Deadline());
    EXPECT_FALSE(child.Done());
    gc();
    cc();
  }
  cancel();
}

TEST(Context, RegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnCancel([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

// A passed deadline is seen at once even while the shared timer thread is
// busy with another context's slow callback, and a waiter under a lock that
// a wake-up takes never deadlocks on it.
TEST(Context, DeadlineWhileTheTimerThreadIsBusy) {
  auto [slow, c1] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // The slow callback holds the timer thread until the wait below is over
  // (or a minute passed), so the wait cannot have been ended by it.
  auto waited = std::make_shared<std::atomic<bool>>(false);
  auto reg = slow.OnCancel([waited] {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!*waited && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto [ctx, c2] = WithTimeout(Context::Background(), std::chrono::milliseconds(60));
  std::mutex mu;
  std::condition_variable cv;
  std::jthread poke([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    { std::lock_guard g(mu); }
    cv.notify_all();
  });
  auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu);
  EXPECT_FALSE(WaitUntil(ctx, lock, cv, std::nullopt, [] { return false; }));
  lock.unlock();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  *waited = true;
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  c1();
  c2();
}

// A child cancelled under a lock that another callback of its parent takes,
// while the parent is being cancelled on another thread.
TEST(Context, ChildCancelDoesNotWaitForTheParentsOtherCallbacks) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::mutex m;
  std::atomic<bool> slow_started{false};
  auto slow = parent.OnCancel([&] {
    slow_started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  auto [child, cancel_child] = WithCancel(parent);
  auto takes_m = parent.OnCancel([&] { std::lock_guard g(m); });
  std::jthread a([&, cp = cancel_parent] { cp(); });
  while (!slow_started) std::this_thread::yield();
  {
    std::lock_guard g(m);
    cancel_child();  // must not wait for takes_m, which waits for m
  }
  a.join();
  EXPECT_TRUE(child.Done());
}

// A callback that unregisters another one of the same context stops it.
TEST(Context, UnregisteredFromAnotherCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool b_ran = false;
  CancelRegistration b;
  auto a = ctx.OnCancel([&] { b.Reset(); });
  b = ctx.OnCancel([&] { b_ran = true; });
  cancel();
  EXPECT_FALSE(b_ran);
}

TEST(Kick, CoalescesAndWakes) {
  Kick k;
  k.Send();
  k.Send();
  EXPECT_EQ(k.Wait(Context::Background(), std::chrono::milliseconds(1)), Kick::Woke::kKicked);
  EXPECT_EQ(k.Wait(Context::Background(), std::chrono::milliseconds(10)), Kick::Woke::kTimeout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_EQ(k.Wait(ctx), Kick::Woke::kCanceled);
  t.join();

  WaitGroup wg;
  std::atomic<bool> woke{false};
  wg.Go([&] { woke = k.Wait(Context::Background(), std::chrono::seconds(10)) == Kick::Woke::kKicked; });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  k.Send();
  wg.Wait();
  EXPECT_TRUE(woke.load());
}

TEST(Time, FormatAndParse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-10-01T12:00:00.1239+02:00", "2026-10-01T10:00:00.1239Z"},
      {"2026-10-01T12:00:00Z", "2026-10-01T12:00:00Z"},
      {"2026-10-01T12:00:00.500Z", "2026-10-01T12:00:00.5Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.999-00:30", "1970-01-01T00:29:59.999Z"},
      // The widest offsets there are.
      {"2026-10-01T12:00:00+23:59", "2026-09-30T12:01:00Z"},
      {"2026-10-01T12:00:00-23:59", "2026-10-02T11:59:00Z"},
      // The zero moment as it is written comes back as the zero moment,
      // with or without a fraction of nothing.
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << ErrText(t);
    EXPECT_EQ(t->Format(), c.out);
    EXPECT_EQ(t->IsZero(), c.in.starts_with("0001-01-01T00:00:00")) << c.in;
  }
  EXPECT_EQ(Time::Parse("2026-10-01T12:00:00.1239+02:00")->TruncateMilli().Format(),
            "2026-10-01T10:00:00.123Z");
  // Floors before the epoch too.
  EXPECT_EQ(Time::FromUnixNano(-1).UnixMilli(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).TruncateMilli().UnixNano(), -1'000'000);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnixMilli(0)->IsZero());
  for (const char* bad : {"", "2026-10-01", "2026-13-01T00:00:00Z", "2026-10-01T12:00:00",
                          "2026-10-01T12:00:00Zjunk", "2026-02-30T00:00:00Z",
                          // An hour of offset past 23 or a minute past 59.
                          "2026-10-01T12:00:00+24:00", "2026-10-01T12:00:00+99:59",
                          "2026-10-01T12:00:00-24:00", "2026-10-01T12:00:00+05:60",
                          // Half a second after the zero moment is a moment,
                          // not the zero one, and before what can be held.
                          "0001-01-01T00:00:00.5Z", "0001-01-01T00:00:00.000000001Z",
                          // Outside what nanoseconds since 1970 can hold.
                          "9999-12-31T23:59:59Z", "1500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
  EXPECT_TRUE(Is(Time::Parse("3000-01-01T00:00:00Z"), ErrTimeOutOfRange));
  EXPECT_FALSE(Is(Time::Parse("2026-13-01T00:00:00Z"), ErrTimeOutOfRange));
}

// Counts after 1970 past what nanoseconds hold fail instead of wrapping
// around (a year-3000 commit was stored at 1830); the edges still read.
TEST(Time, FromUnixCountsCheckTheirRange) {
  struct Case {
    std::string name;
    Result<Time> got;
    std::string want;  // empty: out of range
  } cases[] = {
      {"seconds", Time::FromUnix(1700000000, 5), "2023-11-14T22:13:20.000000005Z"},
      {"seconds before 1970", Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {"latest second", Time::FromUnix(9223372036, 854775807), "2262-04-11T23:47:16.854775807Z"},
      {"millis", Time::FromUnixMilli(1700000000123), "2023-11-14T22:13:20.123Z"},
      {"micros", Time::FromUnixMicro(-1), "1969-12-31T23:59:59.999999Z"},
      {"year 3000 in seconds", Time::FromUnix(32503680000), ""},
      {"a nanosecond past the last second", Time::FromUnix(9223372036, 854775808), ""},
      {"year 3000 in millis", Time::FromUnixMilli(32503680000000), ""},
      {"year 3000 in micros", Time::FromUnixMicro(32503680000000000), ""},
      {"far before 1970", Time::FromUnixMilli(INT64_MIN), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(c.got.has_value()) << c.got->Format();
      EXPECT_TRUE(Is(c.got.error(), ErrTimeOutOfRange));
    } else {
      ASSERT_TRUE(c.got.has_value()) << ErrText(c.got);
      EXPECT_EQ(c.got->Format(), c.want);
    }
  }
  EXPECT_EQ(ErrText(Time::FromUnix(32503680000)),
            "Unix time 32503680000 s is out of range (1677-09-21 to 2262-04-11)");
}

TEST(Text, Durations) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{Duration(0), "0s"},          {std::chrono::minutes(5), "5m0s"},
               {std::chrono::seconds(90), "1m30s"}, {std::chrono::milliseconds(1500), "1.5s"},
               {std::chrono::hours(26) + std::chrono::seconds(3), "26h0m3s"},
               {std::chrono::microseconds(1500), "1.5ms"}, {std::chrono::nanoseconds(12), "12ns"},
               {-std::chrono::seconds(2), "-2s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, CutQuoteHuman) {
  EXPECT_EQ(CutChars("привет", 3), "при…");
  EXPECT_EQ(CutChars("abc", 3), "abc");
  EXPECT_EQ(CutBytes("abcdef", 6), "abcdef");
  EXPECT_EQ(CutBytes("abcdef", 5), "ab…");
  // Never splits a character: "п" is two bytes.
  EXPECT_EQ(CutBytes("ппп", 4), "…");
  EXPECT_EQ(CutBytes("ппп", 5), "п…");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("Git"), "\"Git\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("日本"), "\"日本\"");
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},          {999, "999 B"},       {1000, "1 kB"},  {999'999, "1000 kB"},
               {1'000'000, "1 MB"}, {999'999'999, "1000 MB"}, {1'500'000'000, "1.5 GB"}, {-5, "-5 B"}};
  for (const auto& c : cases) EXPECT_EQ(Human(c.n), c.want) << c.n;
  Case grouped[] = {{0, "0"},           {999, "999"},           {1000, "1,000"},
                    {8'000'000, "8,000,000"}, {-1234, "-1,234"}, {-123, "-123"},
                    {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : grouped) EXPECT_EQ(GroupDigits(c.n), c.want) << c.n;
  EXPECT_EQ(TrimSpace("\u00a0 x y\u3000\n"), "x y");
}

// Every white space TrimSpace knows counts as a gap, runs of mixed kinds
// included, and neither end keeps one.
TEST(Text, CollapseSpaceJoinsWordsAcrossEveryKindOfGap) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a \t\r\n b  ", "a b"},
      {"a\u00a0\u1680\u2000\u200a\u202f\u205f\u3000\u2028\u2029\u0085b", "a b"},
      {"\fpage\f", "page"},
      // Not white space: zero-width space, and bytes that are no UTF-8.
      {"a\u200bb \xff", "a\u200bb \xff"},
      {"привет  мир", "привет мир"},
  };
  for (const auto& c : cases) EXPECT_EQ(CollapseSpace(c.in), c.want) << Quote(c.in);
}

TEST(JSON, CompactKeepsTextAndRefusesBadInput) {
  auto c = CompactJSON("{ \"b\" : [1, 2.50, -0e+3],\n \"a\": \"x  y\", \"b\": null }");
  ASSERT_TRUE(c.has_value()) << ErrText(c);
  EXPECT_EQ(*c, "{\"b\":[1,2.50,-0e+3],\"a\":\"x  y\",\"b\":null}");
  for (const char* bad : {"{", "{\"a\":}", "{\"a\":1}x", "[01]", "\"\\q\"", "{\"a\" 1}", "tru",
                          "{\"a\":1,}", "\"a\nb\""}) {
    EXPECT_FALSE(CompactJSON(bad).has_value()) << bad;
  }
  std::string deep(100000, '[');
  auto d = CompactJSON(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrJSONTooDeep));
  EXPECT_TRUE(CompactJSON(std::string(512, '[') + std::string(512, ']')).has_value());
}

TEST(JSON, DeepInputRefusedBeforeParsing) {
  std::string deep = std::string(400000, '[') + std::string(400000, ']');
  auto r = ParseJSON(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("exceeded max depth"), std::string::npos);
  EXPECT_TRUE(ParseJSON("[\"[[[[\"]").has_value());  // brackets inside strings do not count
  EXPECT_TRUE(ParseJSON(std::string(512, '[') + std::string(512, ']')).has_value());
}

// What the parser would build out of a text, member names included.
size_t TreeValues(const Json& v) {
  size_t n = 1;
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) n += 1 + TreeValues(child);
  } else if (v.is_array()) {
    for (const auto& child : v) n += TreeValues(child);
  }
  return n;
}

// The scan agrees with the tree the parser builds, so the cap an answer is
// held to is the count of nodes it would take.
TEST(JSON, ValueCountAgreesWithTheParsedTree) {
  const std::string texts[] = {
      "[{},{},{}]",
      " { \"a\" : 1 , \"b\" : [ true , false , null ] , \"c\" : \"x\\\"y\" } ",
      "[-1.5e+10,0,1E-3,\"}\",\"\\\\\",\"[[[\",{\"\":[]}]",
      "\"\"",
      "12345",
      "{\"commits\":[{},{},{}],\"id\":\"1\"}",
  };
  for (const std::string& text : texts) {
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << ErrText(parsed);
    const size_t n = TreeValues(*parsed);
    EXPECT_TRUE(JSONHasMoreValuesThan(text, n - 1)) << text << " holds " << n;
    EXPECT_FALSE(JSONHasMoreValuesThan(text, n)) << text << " holds " << n;
  }
  EXPECT_FALSE(JSONHasMoreValuesThan("", 0));
  // A string left open counts once however long it runs.
  EXPECT_FALSE(JSONHasMoreValuesThan("[\"{{{{\\\"", 2));
}

// A lean parse builds the named members at any depth and nothing of the
// others (their insides named alike included), and its cap counts what it
// keeps, as the scan counts a whole tree.
TEST(JSON, ALeanParseKeepsTheNamedMembersAndCapsWhatItKeeps) {
  const auto keep = [](std::string_view name) { return name == "a" || name == "b"; };
  const std::string text = R"({"a":{"x":1,"b":[{"a":2,"z":3}]},"z":{"a":4,"b":[5]},"b":[1,{"c":[6]}],"a2":7})";
  auto lean = ParseOutsideJSON(text, keep, 100);
  ASSERT_TRUE(lean.has_value()) << ErrText(lean);
  EXPECT_EQ(*lean, Json::parse(R"({"a":{"b":[{"a":2}]},"b":[1,{}]})"));
  const size_t kept = TreeValues(*lean);
  EXPECT_TRUE(ParseOutsideJSON(text, keep, kept).has_value());
  auto over = ParseOutsideJSON(text, keep, kept - 1);
  EXPECT_TRUE(Is(over, ErrJSONTooManyValues)) << ErrText(over);
  // Everything kept: the tree of a plain parse.
  EXPECT_EQ(ParseOutsideJSON(text, [](std::string_view) { return true; }, 100).value(), Json::parse(text));
  // The outside reading stays: a cut surrogate is U+FFFD, a bad text an error.
  EXPECT_EQ(ParseOutsideJSON(R"({"a":"x\ud83d"})", keep, 10).value(), Json({{"a", "x\uFFFD"}}));
  EXPECT_EQ(ErrText(ParseOutsideJSON(R"({"z":[1,})", keep, 10)).rfind("invalid JSON: ", 0), 0u);
}

// A parse error names where it happened in a few words: no library tag, and
// no echo of the input however long the bad text is.
TEST(JSON, ParseErrorsAreShortAndNameThePlace) {
  const std::string long_word = "x" + std::string(3'000'000, 'y');
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {long_word,
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {R"({"a":")" + std::string(3'000'000, 'z'),
       "invalid JSON: parse error at line 1, column 3000007: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"[1,\n2,]", "invalid JSON: parse error at line 2, column 3: syntax error while parsing "
                   "value - unexpected ']'; expected '[', '{', or a literal"},
      {"", "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    for (bool ordered : {false, true}) {
      std::string got = ordered ? ErrText(ParseOrderedJSON(c.text)) : ErrText(ParseJSON(c.text));
      EXPECT_EQ(got, c.want) << c.text.substr(0, 20);
      EXPECT_LE(got.size(), 320u);
    }
  }
}

// What a service writes when it cuts a UTF-16 text inside a character: each
// unpaired surrogate escape reads as U+FFFD, and the rest of the answer as
// it was.
TEST(JSON, OutsideAnswersReadUnpairedSurrogatesAsReplacement) {
  const std::string kFFFD = "\xef\xbf\xbd";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"lone high", R"(["cut emoji \ud83d"])", "cut emoji " + kFFFD},
      {"lone low", R"(["\uDE00 tail"])", kFFFD + " tail"},
      {"reversed pair", R"(["\ude00\ud83d"])", kFFFD + kFFFD},
      {"high then high", R"(["\ud83d\ud83d\ude00"])", kFFFD + "\xf0\x9f\x98\x80"},
      {"good pair kept", R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
      {"escaped backslash, then text", R"(["\\ud83d"])", "\\ud83d"},
      {"raw ill-formed byte", "[\"a\xff" "b\"]", "a" + kFFFD + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseOutsideJSON(c.text);
    ASSERT_TRUE(got.has_value()) << ErrText(got);
    EXPECT_EQ((*got)[0].get<std::string>(), c.want);
  }
  // In a member name too, and the text keeps its length.
  std::string text = R"({"a\udc00":1})";
  ReplaceLoneSurrogates(text);
  EXPECT_EQ(text, R"({"a\uFFFD":1})");
}

TEST(JSON, DumpEscapesHTMLAndReplacesInvalidUTF8) {
  OrderedJson j;
  j["z"] = "<b>&";
  j["a"] = std::string("x\xff");
  EXPECT_EQ(DumpJSON(j), "{\"z\":\"\\u003cb\\u003e\\u0026\",\"a\":\"x\xef\xbf\xbd\"}");
  EXPECT_EQ(DumpJSON(OrderedJson::array(), 2), "[]");
}

TEST(JSON, StrictFields) {
  struct Opts {
    std::string name = "preset";
    int n = 0;
    std::vector<std::string> repos;
  } o;
  JsonFields f;
  f.Field("name", &o.name).Field("n", &o.n).Field("repos", &o.repos);
  EXPECT_TRUE(f.DecodeText(R"({"NAME":"x","n":3,"repos":["a"]})").has_value());
  EXPECT_EQ(o.name, "x");
  EXPECT_EQ(o.n, 3);
  auto unknown = f.DecodeText(R"({"bogus":1})");
  EXPECT_EQ(ErrText(unknown), "json: unknown field \"bogus\"");
  EXPECT_FALSE(f.DecodeText(R"({"n":"3"})").has_value());
  EXPECT_FALSE(f.DecodeText(R"({"n":1.5})").has_value());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-base-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t Entries() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  std::string dir_;
};

TEST_F(TempDir, AtomicWriteReplacesAndLeavesNoTemp) {
  std::string path = dir_ + "/config.toml";
  ASSERT_TRUE(WriteFileAtomic(path, "one").has_value());
  ASSERT_TRUE(WriteFileAtomic(path, "two").has_value());
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(), 1u);

  // A failure (the target is a folder) keeps the old content and leaves no temp.
  std::string sub = dir_ + "/sub";
  ASSERT_TRUE(MakeDirs(sub + "/x").has_value());
  EXPECT_FALSE(WriteFileAtomic(sub + "/x", "three").has_value());
  EXPECT_EQ(Entries(), 2u);
  size_t in_sub = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(sub)) ++in_sub;
  EXPECT_EQ(in_sub, 1u);
  EXPECT_EQ(*ReadFile(path), "two");
}

TEST_F(TempDir, MakeDirsModesAndErrors) {
  mode_t old = umask(0077 ^ 0077);
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep).has_value());
  umask(old);
  for (auto p : {dir_ + "/a", dir_ + "/a/b", deep}) {
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/nope: no such file or directory");
}

TEST(File, JoinUnderRefusesEscapes) {
  EXPECT_EQ(*JoinUnder("/s", "2026/10/01/1.jpg"), "/s/2026/10/01/1.jpg");
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "./a", "a/."}) {
    EXPECT_FALSE(JoinUnder("/s", bad).has_value()) << bad;
  }
}

TEST(Log, TextLinesAndOnChange) {
  std::vector<std::string> lines;
  auto logger = log::Logger::ToSink([&](std::string_view l) { lines.emplace_back(l); },
                                    log::Level::kInfo)
                    .WithClock([] { return *Time::FromUnixMilli(0); })
                    .With({{"connector", "window"}});
  logger.Debug("hidden");
  logger.Warn("collection failed", {{"err", Error("boom now")}, {"interval", std::chrono::minutes(1)}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=WARN msg=\"collection failed\" connector=window err=\"boom now\" "
                          "interval=1m0s\n"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
  log::Logger::Discard().Error("nothing");
  log::OnChange oc;
  EXPECT_TRUE(oc.Changed("a"));
  EXPECT_FALSE(oc.Changed("a"));
  EXPECT_TRUE(oc.Changed("b"));
}

// A line over the cap is cut to it on a character boundary and says how
// much it left out; one that fits is written whole, however close.
TEST(Log, LongLinesAreCutOnACharacterBoundaryAndSayWhatWasLeftOut) {
  std::vector<std::string> lines;
  auto logger = log::Logger::ToSink([&](std::string_view l) { lines.emplace_back(l); },
                                    log::Level::kInfo)
                    .WithClock([] { return *Time::FromUnixMilli(0); });
  logger.Info("m", {{"v", "a"}});
  ASSERT_EQ(lines.size(), 1u);
  const size_t overhead = lines[0].size() - 1;  // the line around a value, "\n" included
  struct Case {
    std::string name, value;
    bool cut;
  };
  std::vector<Case> cases = {
      {"exactly the cap", std::string(log::kMaxLineBytes - overhead, 'a'), false},
      {"a byte over", std::string(log::kMaxLineBytes - overhead + 1, 'a'), true},
      {"sixteen megabytes", std::string(size_t{16} << 20, 'a'), true},
  };
  // Four-byte characters after 0 to 3 bytes of ASCII: the cut falls on each
  // byte of a character once.
  for (size_t shift = 0; shift < 4; ++shift) {
    std::string v(shift, 'a');
    while (v.size() < 2 * log::kMaxLineBytes) v += "\U0001F600";
    cases.push_back({"emoji after " + std::to_string(shift), v, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    logger.Info("m", {{"v", c.value}});
    ASSERT_EQ(lines.size(), 1u);
    const std::string& l = lines[0];
    const std::string whole = l.substr(0, overhead - 1) + c.value + "\n";
    EXPECT_LE(l.size(), log::kMaxLineBytes);
    EXPECT_TRUE(ValidUTF8(l));
    EXPECT_EQ(l.back(), '\n');
    if (!c.cut) {
      EXPECT_EQ(l, whole);
      continue;
    }
    const size_t mark = l.rfind("\u2026 (");
    ASSERT_NE(mark, std::string::npos) << l.substr(l.size() - 40);
    EXPECT_EQ(whole.compare(0, mark, l, 0, mark), 0) << "the kept part is the line's start";
    EXPECT_EQ(l.substr(mark), "\u2026 (" + std::to_string(whole.size() - 1 - mark) + " more bytes)\n");
    EXPECT_GT(l.size(), log::kMaxLineBytes - 64) << "cut no shorter than it needs";
  }
}

}  // namespace
}  // namespace qor
