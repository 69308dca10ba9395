// The downloader against the ranged file server on a loopback port: what a
// ".part" file already holds, how each kind of answer is taken (resumed,
// restarted, retried, given up), the checks on the finished file,
// cancellation, redirects, and the progress rate on a pinned clock.
#include "internal/ai/engine/download.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/crypto/crypto.hpp"
#include "testing/ranged_server/ranged_server.hpp"
#include "testing/temp_dir.hpp"

namespace qor::engine::internal {
namespace {

using rangedserver::Faults;
using rangedserver::RangedServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string Sha256Hex(std::string_view data) {
  crypto::Sha256 h;
  h.Update(data);
  auto sum = h.Sum();
  std::string out;
  for (uint8_t b : *sum) out += fmt::format("{:02x}", b);
  return out;
}

// Bytes that differ from position to position, so a piece written at the
// wrong offset shows in the hash.
std::string Body(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct Pause {
  Duration d;
  bool part_there;  // whether the ".part" file existed during the pause
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = RangedServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    dest_ = dir_.Join("models/m/f.bin");
    part_ = dest_ + ".part";
  }

  // A downloader with the real client and step, whose pauses are recorded
  // instead of slept.
  Downloader Make() {
    Downloader d =
        NewDownloader(nullptr,
                      log::Logger::ToSink([this](std::string_view l) { log_.emplace_back(l); },
                                          log::Level::kInfo),
                      3, kBackoffStep);
    d.SetPause([this](const Context& ctx, Duration d) {
      pauses_.push_back({d, FileExists(part_)});
      return !ctx.Done();
    });
    return d;
  }

  Status Fetch(const std::string& path, int64_t size, std::string_view sha,
               const Context& ctx = Context::Background()) {
    return Make().Fetch(
        ctx, srv_->URL(path), dest_, size,
        [this](int64_t done, int64_t total) { progress_.emplace_back(done, total); }, sha);
  }

  void WritePart(std::string_view bytes) {
    ASSERT_TRUE(MakeDirs(DirName(part_)));
    ASSERT_TRUE(WriteFile(part_, bytes, 0600));
  }

  std::vector<std::string> Ranges(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : srv_->Requests(path)) out.push_back(r.Headers.Get("Range"));
    return out;
  }

  std::vector<Duration> PauseLengths() const {
    std::vector<Duration> out;
    for (const auto& p : pauses_) out.push_back(p.d);
    return out;
  }

  testutil::TempDir dir_{"qor-download"};
  std::unique_ptr<RangedServer> srv_;
  std::string dest_, part_;
  std::vector<std::string> log_;
  std::vector<Pause> pauses_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(DownloadTest, CompletePartIsVerifiedAndMovedWithoutARequest) {
  const std::string body = Body(5000);
  srv_->Put("/f.bin", body);
  WritePart(body);
  ASSERT_TRUE(Fetch("/f.bin", 5000, Sha256Hex(body)));
  EXPECT_THAT(srv_->Requests(), IsEmpty());
  EXPECT_THAT(progress_, ElementsAre(std::pair<int64_t, int64_t>{5000, 5000}));
  EXPECT_EQ(*ReadFile(dest_), body);
  EXPECT_FALSE(FileExists(part_));
}

// The received piece is appended to what was there and the whole file is
// hashed: a hash over the new piece alone, or a piece written from byte 0,
// would fail the check.
TEST_F(DownloadTest, ResumesWithARangeFromThePartsSize) {
  const std::string body = Body(100000);
  srv_->Put("/f.bin", body);
  WritePart(body.substr(0, 30000));
  std::string upper = Sha256Hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Status st = Fetch("/f.bin", 100000, upper);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(Ranges("/f.bin"), ElementsAre("bytes=30000-"));
  EXPECT_EQ(*ReadFile(dest_), body);
  EXPECT_FALSE(FileExists(part_));
  ASSERT_FALSE(progress_.empty());
  EXPECT_GT(progress_.front().first, 30000);
  EXPECT_EQ(progress_.back(), (std::pair<int64_t, int64_t>{100000, 100000}));
  EXPECT_THAT(log_, IsEmpty());
}

// Answers that cannot continue the ".part" file: the transfer starts over
// from byte 0, in the same attempt (200, a ".part" longer than the file) or
// in the next one after deleting it (206 from elsewhere, 416).
TEST_F(DownloadTest, PartThatCannotBeContinuedStartsOver) {
  const std::string body = Body(20000);
  struct Case {
    std::string name;
    std::string part;
    Faults faults;
    std::vector<std::string> ranges;  // of the requests made
    std::string warning;              // in the one warning line; "" = none
  };
  const std::vector<Case> cases = {
      {"range ignored", Body(7000).substr(1000, 6000), {.IgnoreRange = true}, {"bytes=6000-"}, ""},
      {"part longer than the file", body + "tail", {}, {""}, ""},
      {"resumed at the wrong offset",
       body.substr(0, 6000),
       {.BadOffset = true},
       {"bytes=6000-", ""},
       R"x(err="server resumed at an unexpected position (Content-Range \"bytes 0-19999/20000\")")x"},
      {"416",
       body.substr(0, 6000),
       {.Refuse416 = true},
       {"bytes=6000-", ""},
       R"(err="partial file rejected by the server, restarting")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(dest_.c_str());
    srv_->ClearLog();
    log_.clear();
    pauses_.clear();
    srv_->Put("/f.bin", body, c.faults);
    WritePart(c.part);
    Status st = Fetch("/f.bin", 20000, Sha256Hex(body));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*ReadFile(dest_), body);
    EXPECT_EQ(Ranges("/f.bin"), c.ranges);
    if (c.warning.empty()) {
      EXPECT_THAT(log_, IsEmpty());
      EXPECT_THAT(pauses_, IsEmpty());
    } else {
      ASSERT_THAT(log_, SizeIs(1));
      EXPECT_THAT(log_[0], HasSubstr(c.warning));
      // The ".part" file was already gone when the retry waited.
      ASSERT_THAT(pauses_, SizeIs(1));
      EXPECT_FALSE(pauses_[0].part_there);
    }
  }
}

// Retried statuses pause 2, 4 and 6 s and log each failed attempt; the
// statuses that cannot get better fail at once, quietly, keeping the
// ".part" file as it was.
TEST_F(DownloadTest, RetriesAndPermanentStatuses) {
  const std::string body = Body(3000);
  const std::vector<Duration> all_pauses = {std::chrono::seconds(2), std::chrono::seconds(4),
                                            std::chrono::seconds(6)};
  struct Case {
    std::string name;
    Faults faults;
    std::string err;  // "" = success
    size_t requests;
    std::vector<Duration> pauses;
  };
  const std::vector<Case> cases = {
      {"three failures, then the file", {.FailFirst = 3}, "", 4, all_pauses},
      {"500 every time",
       {.Status = 500},
       "download {}: server answered 500 Internal Server Error",
       4,
       all_pauses},
      {"429 every time",
       {.Status = 429},
       "download {}: server answered 429 Too Many Requests",
       4,
       all_pauses},
      {"404", {.Status = 404}, "server answered 404 Not Found", 1, {}},
      {"403", {.Status = 403}, "server answered 403 Forbidden", 1, {}},
      {"410", {.Status = 410}, "server answered 410 Gone", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->ClearLog();
    log_.clear();
    pauses_.clear();
    (void)::unlink(dest_.c_str());
    srv_->Put("/f.bin", body, c.faults);
    WritePart(body.substr(0, 1000));
    Status st = Fetch("/f.bin", 3000, Sha256Hex(body));
    EXPECT_THAT(srv_->Requests(), SizeIs(c.requests));
    EXPECT_EQ(PauseLengths(), c.pauses);
    EXPECT_THAT(log_, SizeIs(c.pauses.size() + (c.err.empty() || c.pauses.empty() ? 0 : 1)));
    for (size_t i = 0; i < log_.size(); ++i) {
      EXPECT_THAT(log_[i], HasSubstr(fmt::format(
                               R"(msg="download interrupted, will resume" url={} attempt={} err=)",
                               srv_->URL("/f.bin"), i + 1)));
    }
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(*ReadFile(dest_), body);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), fmt::format(fmt::runtime(c.err), srv_->URL("/f.bin")));
    EXPECT_FALSE(Is(st.error(), ErrChecksum));
    EXPECT_EQ(*ReadFile(part_), body.substr(0, 1000));
    EXPECT_FALSE(FileExists(dest_));
  }
}

// A body cut short is an interruption like any other: each retry continues
// from what the last one left.
TEST_F(DownloadTest, CutBodiesAreResumedAcrossRetries) {
  const std::string body = Body(10000);
  srv_->Put("/f.bin", body, {.CutAfter = 4000});
  Status st = Fetch("/f.bin", 10000, Sha256Hex(body));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(Ranges("/f.bin"), ElementsAre("", "bytes=4000-", "bytes=8000-"));
  EXPECT_EQ(*ReadFile(dest_), body);
  EXPECT_EQ(PauseLengths(),
            (std::vector<Duration>{std::chrono::seconds(2), std::chrono::seconds(4)}));
}

TEST_F(DownloadTest, FinishedFileThatDoesNotMatchIsDeletedAndTheDestinationKept) {
  const std::string body = Body(4096);
  const std::string good = Sha256Hex(body);
  const std::string wrong = Sha256Hex("something else");
  struct Case {
    std::string name;
    int64_t size;
    std::string sha;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"sha256", 4096, wrong, "checksum mismatch for f.bin: sha256 " + good + ", want " + wrong},
      {"size", 4097, good, "checksum mismatch for f.bin: size 4096, want 4097"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->Put("/f.bin", body);
    ASSERT_TRUE(MakeDirs(DirName(dest_)));
    ASSERT_TRUE(WriteFile(dest_, "the old file", 0600));
    Status st = Fetch("/f.bin", c.size, c.sha);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrChecksum));
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_FALSE(FileExists(part_));
    EXPECT_EQ(*ReadFile(dest_), "the old file");
  }
}

// Without a size nothing says a ".part" file is too long: a 200 must cut
// it to the new body instead of writing over its start.
TEST_F(DownloadTest, UnknownSizeAndHashAcceptWhatComesWithTheDeclaredTotal) {
  const std::string body = Body(777);
  srv_->Put("/f.bin", body, {.IgnoreRange = true});
  WritePart(Body(2000));
  ASSERT_TRUE(Fetch("/f.bin", 0, ""));
  EXPECT_THAT(Ranges("/f.bin"), ElementsAre("bytes=2000-"));
  EXPECT_EQ(*ReadFile(dest_), body);
  EXPECT_EQ(progress_.back(), (std::pair<int64_t, int64_t>{777, 777}));
}

// Cancelled in the middle of a slow transfer: the cancellation itself comes
// back, nothing is retried, and what arrived stays for the next call, which
// continues from it.
TEST_F(DownloadTest, CancelDuringTransferKeepsThePartForTheNextCall) {
  const std::string body = Body(64 << 10);
  srv_->Put("/f.bin", body,
            {.ThrottleBytes = 1024, .ThrottlePause = std::chrono::milliseconds(20)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Downloader d = Make();
  Status st = d.Fetch(
      ctx, srv_->URL("/f.bin"), dest_, 64 << 10,
      [&, cancel = cancel](int64_t done, int64_t) {
        if (done >= 4096) cancel();
      },
      Sha256Hex(body));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrCanceled);
  EXPECT_THAT(pauses_, IsEmpty());
  EXPECT_THAT(log_, IsEmpty());
  const int64_t kept = static_cast<int64_t>(ReadFile(part_)->size());
  EXPECT_GE(kept, 4096);
  EXPECT_LT(kept, 64 << 10);
  EXPECT_EQ(*ReadFile(part_), body.substr(0, static_cast<size_t>(kept)));

  srv_->Put("/f.bin", body);
  srv_->ClearLog();
  ASSERT_TRUE(Fetch("/f.bin", 64 << 10, Sha256Hex(body)));
  EXPECT_THAT(Ranges("/f.bin"), ElementsAre(fmt::format("bytes={}-", kept)));
  EXPECT_EQ(*ReadFile(dest_), body);
}

TEST_F(DownloadTest, CancelDuringAPauseReturnsAtOnce) {
  srv_->Put("/f.bin", "x", {.Status = 503});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Downloader d = Make();
  d.SetPause([&, cancel = cancel](const Context& c, Duration) {
    cancel();
    return !c.Done();
  });
  Status st = d.Fetch(ctx, srv_->URL("/f.bin"), dest_, 1, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrCanceled);
  EXPECT_THAT(srv_->Requests(), SizeIs(1));
}

// Model hubs and release assets answer with redirects; they are followed to
// http and https only, and the Range goes along.
TEST_F(DownloadTest, RedirectsAreFollowedToHttpOnly) {
  const std::string body = Body(9000);
  srv_->Put("/real.bin", body);
  srv_->Put("/f.bin", "", {.RedirectTo = srv_->URL("/real.bin")});
  WritePart(body.substr(0, 2000));
  Status st = Fetch("/f.bin", 9000, Sha256Hex(body));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*ReadFile(dest_), body);
  EXPECT_THAT(Ranges("/real.bin"), ElementsAre("bytes=2000-"));

  (void)::unlink(dest_.c_str());
  srv_->Put("/f.bin", "", {.RedirectTo = "ftp://127.0.0.1/real.bin", .RedirectStatus = 301});
  st = Fetch("/f.bin", 9000, Sha256Hex(body));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr(R"(redirect to "ftp://127.0.0.1/real.bin" refused: only http and https)"));
  EXPECT_FALSE(FileExists(dest_));
}

// The installer's own client is the one used: here its header time-out
// ends each attempt against a server that never answers, and each is
// retried like any other interruption.
TEST_F(DownloadTest, UsesTheGivenClientAndRetriesAnAnswerThatNeverComes) {
  srv_->Put("/f.bin", "x", {.Hang = true});
  http::Client client(
      http::ClientOptions{.response_header_timeout = std::chrono::milliseconds(50)});
  Downloader d = NewDownloader(&client, log::Logger(), 3, kBackoffStep);
  d.SetPause([this](const Context&, Duration d) {
    pauses_.push_back({d, false});
    return true;
  });
  Status st = d.Fetch(Context::Background(), srv_->URL("/f.bin"), dest_, 1, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), http::ErrTimeout)) << st.error().Message();
  EXPECT_THAT(st.error().Message(), HasSubstr("download " + srv_->URL("/f.bin") + ": Get "));
  EXPECT_THAT(srv_->Requests(), SizeIs(4));
  EXPECT_THAT(pauses_, SizeIs(3));
}

// A known size bounds the transfer: a server that declares more, or sends
// without a length and never stops, fails the download at once instead of
// filling the disk, and is not retried.
TEST_F(DownloadTest, AnAnswerLongerThanTheSizeStopsAtTheSize) {
  const std::string body = Body(10000);
  struct Case {
    std::string name;
    std::string served;
    Faults faults;
    std::string part;  // present before
    std::string err;
  };
  const std::vector<Case> cases = {
      {"declared longer",
       Body(20000),
       {},
       "",
       "checksum mismatch for f.bin: size 20000, want 10000"},
      {"declared longer than the rest",
       Body(20000),
       {},
       body.substr(0, 4000),
       "checksum mismatch for f.bin: size 20000, want 10000"},
      {"no length, zeros for ever",
       body,
       {.Endless = true},
       "",
       "checksum mismatch for f.bin: size more than 10000, want 10000"},
      {"no length after a resume",
       body,
       {.Endless = true},
       body.substr(0, 4000),
       "checksum mismatch for f.bin: size more than 10000, want 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(part_.c_str());
    if (!c.part.empty()) WritePart(c.part);
    srv_->Put("/f.bin", c.served, c.faults);
    srv_->ClearLog();
    pauses_.clear();
    Status st = Fetch("/f.bin", 10000, Sha256Hex(body));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrChecksum)) << st.error().Message();
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_FALSE(FileExists(part_));
    EXPECT_FALSE(FileExists(dest_));
    EXPECT_THAT(srv_->Requests("/f.bin"), SizeIs(1));
    EXPECT_THAT(pauses_, IsEmpty());
  }
}

// A transfer that goes silent part way is ended by the low-speed watchdog
// and resumed by the next attempt with a Range.
TEST_F(DownloadTest, AStalledTransferIsEndedAndResumed) {
  EXPECT_EQ(DefaultDownloadClient().Options().low_speed_bytes, 1);
  EXPECT_EQ(DefaultDownloadClient().Options().low_speed_time, std::chrono::seconds(60));

  const std::string body = Body(100000);
  srv_->Put("/f.bin", body, {.CutAfter = 40000, .CutCount = 1, .StallCut = true});
  http::ClientOptions o = DefaultDownloadClient().Options();
  o.low_speed_time = std::chrono::seconds(1);
  http::Client client(o);
  Downloader d = NewDownloader(&client, log::Logger(), 3, kBackoffStep);
  d.SetPause([](const Context&, Duration) { return true; });
  Status st =
      d.Fetch(Context::Background(), srv_->URL("/f.bin"), dest_, 100000, nullptr, Sha256Hex(body));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(Ranges("/f.bin"), ElementsAre("", "bytes=40000-"));
  EXPECT_EQ(*ReadFile(dest_), body);
}

TEST_F(DownloadTest, MalformedURLFailsAtOnce) {
  Status st = Make().Fetch(Context::Background(), "http//no-scheme/f.bin", dest_, 1, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(malformed URL "http//no-scheme/f.bin")");
  EXPECT_THAT(pauses_, IsEmpty());
}

// Reports at the first write, then only once 200 ms have passed since the
// last report; Flush reports the end whatever the clock says.
TEST(ProgressWriterTest, ReportsAtMostEvery200ms) {
  testutil::TempDir dir("qor-progress");
  std::string path = dir.Join("p");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(fd);
  SteadyTime t0{};
  SteadyTime now = t0;
  std::vector<std::pair<int64_t, int64_t>> seen;
  ProgressWriter w(
      fd.Get(), path, 100, 1000, [&](int64_t d, int64_t t) { seen.emplace_back(d, t); },
      [&] { return now; });
  for (int ms : {0, 100, 199, 200, 399, 450}) {
    now = t0 + std::chrono::milliseconds(ms);
    ASSERT_TRUE(w.Write("0123456789"));
  }
  w.Flush();
  EXPECT_THAT(
      seen,
      ElementsAre(std::pair<int64_t, int64_t>{110, 1000}, std::pair<int64_t, int64_t>{140, 1000},
                  std::pair<int64_t, int64_t>{160, 1000}, std::pair<int64_t, int64_t>{160, 1000}));
  std::string want;
  for (int i = 0; i < 6; ++i) want += "0123456789";
  EXPECT_EQ(*ReadFile(path), want);
}

TEST(HashFileTest, HashAndErrors) {
  testutil::TempDir dir("qor-hash");
  std::string path = dir.Join("f");
  // Longer than one read, so pieces are joined.
  std::string body = Body((1 << 20) + 17);
  ASSERT_TRUE(WriteFile(path, body, 0600));
  auto sum = HashFile(path);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, Sha256Hex(body));

  auto missing = HashFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("none") + ": no such file or directory");
}

}  // namespace
}  // namespace qor::engine::internal
