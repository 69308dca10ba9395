// The connector against real repositories made with the git program, under
// a configuration of the test's own (no system or user settings).
#include "internal/connectors/git/git.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/store/store.hpp"
#include "internal/tz/zone.hpp"
#include "testing/temp_dir.hpp"

namespace qor::git {
namespace {

// Fixed clock of Make and default author date of CommitSpec; every test dates its commits and
// windows in seconds from it, so which commits a --since admits is known exactly.
constexpr int64_t kT0 = 1'790'000'000;  // 2026-09-21
// The user.email that Init sets and the author address CommitSpec uses by default, so commits made
// without overrides count as the user's.
constexpr const char* kMe = "me@example.org";

// The store's side of a connector: what was emitted, and which hashes it
// holds (also those stored by an outside program).
struct FakeStore {
  // Kept in emit order, so Titles shows the order collectRepo hands commits on: oldest first.
  std::vector<model::Observation> emitted;
  // Emit adds each emitted hash here too, so a later pass asking Known sees what an earlier pass
  // stored; tests also seed it to stand for a hook's earlier insert.
  std::set<std::string> shas;
  // collectRepo asks Known once per repository that has matching commits, so one repository gives
  // one call per pass.
  int known_calls = 0;

  // Answers with the subset of values already in shas; the field must be "sha", the only key
  // collectRepo asks by.
  connector::KnownFunc Known() {
    return [this](const Context&, const std::string& field,
                  const std::vector<std::string>& values) -> Result<std::set<std::string>> {
      ++known_calls;
      EXPECT_EQ(field, "sha");
      std::set<std::string> out;
      for (const auto& v : values) {
        if (shas.contains(v)) out.insert(v);
      }
      return out;
    };
  }
  connector::Emit Emit() {
    return [this](const Context&, model::Observation o) -> Status {
      // The hash is read back from Extra; an Extra that does not parse fails the emit instead of
      // being recorded.
      auto extra = ParseJSON(o.Extra);
      if (!extra) return Fail(extra.error());
      shas.insert((*extra)["sha"].get<std::string>());
      emitted.push_back(std::move(o));
      return OK();
    };
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> t;
    for (const auto& o : emitted) t.push_back(o.Title);
    return t;
  }
  // Returns the first observation with that title; when none has it, a failure is recorded and an
  // empty object returned so later checks fail instead of crashing.
  Json Extra(const std::string& title) const {
    for (const auto& o : emitted) {
      if (o.Title == title) return *ParseJSON(o.Extra);
    }
    ADD_FAILURE() << "no observation titled " << title;
    return Json::object();
  }
  // The pointer points into emitted and holds only until emitted grows.
  const model::Observation* Find(const std::string& title) const {
    for (const auto& o : emitted) {
      if (o.Title == title) return &o;
    }
    return nullptr;
  }
};

class GitRepos : public ::testing::Test {
 protected:
  // HOME and the global config point into the temp dir and system config is off, so user.email
  // comes only from a repository's own config.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(tmp_.Join("home")));
    // An empty global config, so no user-level setting such as user.email or init.defaultBranch
    // applies.
    ASSERT_TRUE(WriteFile(tmp_.Join("gitconfig"), "", 0600));
    ::setenv("HOME", tmp_.Join("home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", tmp_.Join("gitconfig").c_str(), 1);
    // Each of these would override the repository location or the identity and dates the tests
    // give per command.
    for (const char* v :
         {"GIT_DIR", "GIT_WORK_TREE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",
          "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "EMAIL"}) {
      ::unsetenv(v);
    }
  }

  // An empty clock means the fixed kT0; lines go to log_ at debug level, so warnings can be
  // counted through LogLines.
  Connector Make(std::string program = "git", Clock now = nullptr) {
    auto sink = [this](std::string_view line) {
      // The mutex guards log_ between the sink and LogLines.
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    return Connector(log::Logger::ToSink(sink, log::Level::kDebug), std::move(program),
                     now ? now : Clock([] { return *Time::FromUnix(kT0); }));
  }

  // Substring filter: counts of warnings are checked through it.
  std::vector<std::string> LogLines(std::string_view part) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Runs git in dir and gives its output; the test fails when git does.
  std::string Git(const std::string& dir, std::vector<std::string> args,
                  std::vector<std::string> env = {}) {
    childproc::Command cmd;
    cmd.path = "git";
    cmd.args = {"-C", dir};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = std::move(env);
    auto out = childproc::Run(Context::Background(), cmd);
    // A failure to start and a non-zero exit are both test failures; "" comes back when git did
    // not start.
    EXPECT_TRUE(out) << ErrText(out);
    if (!out) return "";
    EXPECT_TRUE(out->status.Success()) << JoinStrings(args, " ") << ": " << out->err;
    // Trimmed, so rev-parse yields the bare hash with no newline.
    return std::string(TrimSpace(out->out));
  }

  // A new repository at rel with branch main; user.email set unless empty.
  std::string Init(const std::string& rel, const std::string& email = kMe) {
    std::string dir = tmp_.Join(rel);
    EXPECT_TRUE(MakeDirs(dir));
    // -b main names the first branch, so tests can check out main whatever git's default branch
    // would be.
    Git(dir, {"init", "-q", "-b", "main"});
    // An empty email leaves user.email unset, since the global config is empty.
    if (!email.empty()) Git(dir, {"config", "user.email", email});
    return dir;
  }

  struct CommitSpec {
    std::string subject;
    std::string body;
    int64_t authored = kT0;
    // With 0, Commit uses authored as the committer date too.
    int64_t committed = 0;  // 0 = authored
    std::string email = kMe;
    std::string name = "Me";
    // When set, no file is written, so the commit changes nothing and its stat counts stay 0.
    bool empty = false;
  };

  std::string Commit(const std::string& dir, const CommitSpec& c) {
    if (!c.empty) {
      // A file of its own per commit, so branches merge without conflicts.
      std::ofstream(dir + "/file" + std::to_string(++files_) + ".txt") << c.subject << "\n";
      Git(dir, {"add", "-A"});
    }
    // A second -m makes the body a paragraph after the subject; --allow-empty lets an empty commit
    // through.
    std::vector<std::string> args = {"commit", "-q", "--allow-empty", "-m", c.subject};
    if (!c.body.empty()) args.insert(args.end(), {"-m", c.body});
    int64_t committed = c.committed ? c.committed : c.authored;
    // Both dates are fixed seconds at +0000, so the window and author-date checks know each
    // commit's times exactly.
    Git(dir, args,
        {"GIT_AUTHOR_NAME=" + c.name, "GIT_AUTHOR_EMAIL=" + c.email, "GIT_COMMITTER_NAME=" + c.name,
         "GIT_COMMITTER_EMAIL=" + c.email,
         "GIT_AUTHOR_DATE=@" + std::to_string(c.authored) + " +0000",
         "GIT_COMMITTER_DATE=@" + std::to_string(committed) + " +0000"});
    // The full hash of the commit just made.
    return Git(dir, {"rev-parse", "HEAD"});
  }

  Options Opts(std::vector<std::string> repos) {
    Options o;
    o.Repos = std::move(repos);
    // Collect takes since directly, so BackfillDays matters only when Tick computes a first
    // window.
    o.BackfillDays = kDefaultBackfillDays;
    return o;
  }

  testutil::TempDir tmp_{"qor-git"};
  int files_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(GitRepos, ImportsTheUsersCommitsOnEveryRefOldestFirstAndEachOnce) {
  // theirs (another author) is dropped by MatchAuthor and on main is known beforehand; the other
  // six arrive in committer-date order kT0+1 … kT0+8.
  std::string r = Init("work/proj");
  Commit(r, {.subject = "first",
             .body = "the body\n\nsecond paragraph\n",
             .authored = kT0 - 50,
             .committed = kT0 + 1});
  Commit(r,
         {.subject = "theirs", .authored = kT0 + 2, .email = "other@example.org", .name = "Other"});
  Git(r, {"checkout", "-q", "-b", "feat"});
  // Quotes, percent signs, shell characters and non-ASCII must come through the NUL-separated log
  // format untouched.
  std::string odd = "feature ✓ \"quoted\" %s $HOME `x` <tag> \\n";
  Commit(r, {.subject = odd, .authored = kT0 + 3});
  Git(r, {"checkout", "-q", "main"});
  std::string on_main = Commit(r, {.subject = "on main", .authored = kT0 + 4});
  Git(r, {"merge", "-q", "--no-ff", "feat", "-m", "Merge feat"},
      {"GIT_AUTHOR_NAME=Me", std::string("GIT_AUTHOR_EMAIL=") + kMe, "GIT_COMMITTER_NAME=Me",
       std::string("GIT_COMMITTER_EMAIL=") + kMe, "GIT_AUTHOR_DATE=@" + std::to_string(kT0 + 5),
       "GIT_COMMITTER_DATE=@" + std::to_string(kT0 + 5)});
  Commit(r, {.subject = "nothing changed", .authored = kT0 + 6, .empty = true});
  // Reachable only through a tag.
  Git(r, {"checkout", "-q", "-b", "release"});
  Commit(r, {.subject = "tagged only", .authored = kT0 + 7});
  Git(r, {"tag", "v1.0"});
  Git(r, {"checkout", "-q", "main"});
  Git(r, {"branch", "-q", "-D", "release"});
  // Reachable only through a detached HEAD.
  Git(r, {"checkout", "-q", "--detach"});
  Commit(r, {.subject = "detached", .authored = kT0 + 8});

  FakeStore store;
  // Known reports this hash, so on main is never emitted though its author matches.
  store.shas.insert(on_main);  // sent earlier by a post-commit hook
  Connector c = Make();
  Options opts = Opts({tmp_.Join("work")});
  // kT0-100 precedes every committer date here, so the window holds every commit.
  ASSERT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 100), store.Known(),
                                store.Emit(), opts));

  EXPECT_EQ(store.Titles(), (std::vector<std::string>{"first", odd, "Merge feat", "nothing changed",
                                                      "tagged only", "detached"}));
  // One repository, one Known call for the whole batch.
  EXPECT_EQ(store.known_calls, 1);

  const model::Observation* first = store.Find("first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Source, "git");
  EXPECT_EQ(first->Kind, "commit");
  // TS is the author date kT0-50, although the commit entered the window by its committer date
  // kT0+1.
  EXPECT_EQ(first->TS, *Time::FromUnix(kT0 - 50));  // the author date
  Json e = store.Extra("first");
  EXPECT_EQ(e["repo"], "proj");
  EXPECT_EQ(e["repo_path"], r);
  EXPECT_EQ(e["author_email"], kMe);
  EXPECT_EQ(e["author_name"], "Me");
  EXPECT_EQ(e["committed_at"], Time::FromUnix(kT0 + 1)->Format());
  // The body is trimmed of its trailing newline.
  EXPECT_EQ(e["message"], "the body\n\nsecond paragraph");
  EXPECT_EQ(e["files_changed"], 1);
  EXPECT_EQ(e["insertions"], 1);
  EXPECT_EQ(e["deletions"], 0);
  // first has one parent, so its extra carries no merge key at all.
  EXPECT_FALSE(e.contains("merge"));

  // The branch is the ref through which the log's --source reached the commit.
  EXPECT_EQ(store.Extra(odd)["branch"], "feat");
  Json merge = store.Extra("Merge feat");
  // Two parents make merge true; the log prints no stat line for it, so all counts are 0.
  EXPECT_EQ(merge["merge"], true);
  EXPECT_EQ(merge["files_changed"], 0);
  EXPECT_EQ(merge["insertions"], 0);
  EXPECT_EQ(merge["deletions"], 0);
  Json empty = store.Extra("nothing changed");
  EXPECT_EQ(empty["files_changed"], 0);
  EXPECT_FALSE(empty.contains("merge"));
  EXPECT_FALSE(empty.contains("message"));
  EXPECT_EQ(store.Extra("tagged only")["branch"], "v1.0");
  // Reached only through HEAD, its Ref is empty and the extra has no branch.
  EXPECT_FALSE(store.Extra("detached").contains("branch"));

  // The next pass reads the same window again and stores nothing twice.
  ASSERT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 100), store.Known(),
                                store.Emit(), opts));
  // Emit put all six hashes in shas, so the second pass emits nothing, with one more Known call.
  EXPECT_EQ(store.emitted.size(), 6u);
  EXPECT_EQ(store.known_calls, 2);
}

TEST_F(GitRepos, AgainstTheStoreACommitSentByAHookAndASecondPassAddNothing) {
  std::string r = Init("r");
  std::string hooked = Commit(r, {.subject = "sent by the hook"});
  Commit(r, {.subject = "read by the importer", .authored = kT0 + 1});

  auto st = store::Open(Context::Background(), tmp_.Join("qor.db"), false);
  ASSERT_TRUE(st) << st.error().Message();
  store::Store& db = **st;
  Connector c = Make();
  ASSERT_TRUE(db.UpsertSource(Context::Background(), c.Describe()));
  // Normalized before insert, as the runtime would with its own time and host.
  auto insert = [&](const Context& ctx, model::Observation o) -> Status {
    QOR_RETURN_IF_ERROR(o.Normalize(Time::Now(), "host"));
    return db.InsertObservation(ctx, o);
  };
  // What `qor emit --source git --extra '{"sha": …}'` stores.
  model::Observation hook;
  hook.Source = "git";
  hook.Kind = "commit";
  hook.Title = "sent by the hook";
  // The hook's extra carries only the hash, which KnownExtraValues finds under "sha".
  hook.Extra = R"({"sha":")" + hooked + R"("})";
  ASSERT_TRUE(insert(Context::Background(), hook));

  connector::KnownFunc known = [&](const Context& ctx, const std::string& field,
                                   const std::vector<std::string>& values) {
    return db.KnownExtraValues(ctx, "git", field, values);
  };
  // Two passes over the same window: the hook's row plus read by the importer once makes 2 rows.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), known, insert,
                                  Opts({r})));
  }
  auto n = db.CountObservations(Context::Background());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE(db.Close());
}

TEST_F(GitRepos, RemoteTrackingBranchesOfACloneNameTheRemote) {
  std::string origin = Init("origin");
  Commit(origin, {.subject = "base"});
  Git(origin, {"checkout", "-q", "-b", "topic"});
  Commit(origin, {.subject = "topic work", .authored = kT0 + 1});
  Git(origin, {"checkout", "-q", "main"});
  std::string clone = tmp_.Join("clone");
  // The clone's branches other than main exist only as remote-tracking refs, read through
  // --remotes.
  Git(tmp_.path(), {"clone", "-q", origin, clone});
  // Set after cloning, since Init, which sets it, was not used for the clone.
  Git(clone, {"config", "user.email", kMe});

  FakeStore store;
  Connector c = Make();
  ASSERT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), Opts({clone})));
  EXPECT_EQ(store.Extra("topic work")["branch"], "origin/topic");
  // base and topic work, each once, although base is reachable from several refs.
  EXPECT_EQ(store.emitted.size(), 2u);
}

TEST_F(GitRepos, AuthorsComeFromTheOptionsOrTheRepositorysUserEmail) {
  std::string r = Init("r", "");
  // Its upper-case address still matches user.email kMe in the first case below.
  Commit(r, {.subject = "mine", .email = "ME@Example.org"});
  Commit(r, {.subject = "bob's", .authored = kT0 + 1, .email = "bob@example.org", .name = "Bob"});
  Connector c = Make();
  Time since = *Time::FromUnix(kT0 - 10);

  FakeStore store;
  Status st = internal::Collect(c, Context::Background(), since, nullptr, store.Emit(), Opts({r}));
  // No user.email and no authors option: the error carries the repository path and kNoUserEmail.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            r + ": git has no user.email here, so it is unknown which commits are yours: set "
                "user.email, or authors / all_authors in [connectors.git.options]");

  // Each case sets user.email (or unsets it), then the authors options; want is the titles
  // emitted, oldest first.
  struct Case {
    std::vector<std::string> authors;
    bool all;
    std::string email;  // the repository's user.email, "" = unset
    std::vector<std::string> want;
  } cases[] = {
      {{}, false, kMe, {"mine"}},  // address compared ignoring case
      {{"  bob  "}, false, "", {"bob's"}}, {{"", "me@example.ORG"}, false, "", {"mine"}},
      {{"nobody"}, false, kMe, {}},  // the option wins over user.email
      {{}, true, "", {"mine", "bob's"}},
  };
  for (const auto& k : cases) {
    if (k.email.empty()) {
      // Its status is ignored: unsetting a key that is not set makes git fail.
      childproc::Command unset{.path = "git", .args = {"-C", r, "config", "--unset", "user.email"}};
      (void)childproc::Run(Context::Background(), unset);
    } else {
      Git(r, {"config", "user.email", k.email});
    }
    Options o = Opts({r});
    o.Authors = k.authors;
    o.AllAuthors = k.all;
    FakeStore s;
    ASSERT_TRUE(internal::Collect(c, Context::Background(), since, nullptr, s.Emit(), o))
        << (k.authors.empty() ? k.email : k.authors.back());
    EXPECT_EQ(s.Titles(), k.want) << (k.authors.empty() ? k.email : k.authors.back());
  }
}

TEST_F(GitRepos, RepositoriesWithoutCommitsGiveNothingAndNoError) {
  Init("fresh");
  // With a HEAD file in the working tree, the "--" in readLog makes git report a bad revision,
  // which noCommitsYet also reads as no commits.
  std::string with_head_file = Init("fresh-with-HEAD");
  ASSERT_TRUE(WriteFile(with_head_file + "/HEAD", "x", 0644));
  // An orphan branch leaves HEAD without a commit.
  std::string orphan = Init("orphan");
  Commit(orphan, {.subject = "elsewhere"});
  Git(orphan, {"checkout", "-q", "--orphan", "new"});

  FakeStore store;
  Connector c = Make();
  Options o = Opts({tmp_.Join("fresh"), with_head_file});
  EXPECT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), o));
  EXPECT_TRUE(store.emitted.empty());
  EXPECT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), Opts({orphan})));
}

TEST_F(GitRepos, AFileNamedHEADInTheWorkingTreeHidesNoCommit) {
  std::string r = Init("r");
  Commit(r, {.subject = "one"});
  // The file would make HEAD ambiguous without the "--" that ends the revisions.
  ASSERT_TRUE(WriteFile(r + "/HEAD", "not a ref", 0644));
  FakeStore store;
  Connector c = Make();
  ASSERT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), Opts({r})));
  EXPECT_EQ(store.Titles(), std::vector<std::string>{"one"});
}

TEST_F(GitRepos, TheWindowIsByCommitterDateWhileTheTimeIsTheAuthorDate) {
  std::string r = Init("r");
  // Committed 20 days back, before the 10-day window, so excluded although nothing else about it
  // differs.
  Commit(r, {.subject = "committed too early",
             .authored = kT0 - 40 * 86400,
             .committed = kT0 - 20 * 86400});
  // Authored 30 days back but committed at kT0, so inside the window; its TS is still the author
  // date.
  Commit(r, {.subject = "rebased today", .authored = kT0 - 30 * 86400, .committed = kT0});
  FakeStore store;
  Connector c = Make();
  ASSERT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10 * 86400), nullptr,
                                store.Emit(), Opts({r})));
  ASSERT_EQ(store.Titles(), std::vector<std::string>{"rebased today"});
  EXPECT_EQ(store.emitted[0].TS, *Time::FromUnix(kT0 - 30 * 86400));
}

TEST_F(GitRepos, PathsThatBeginWithADashAreRepositoriesLikeAnyOther) {
  std::string dash = Init("-r");
  Commit(dash, {.subject = "in -r"});
  std::string help = Init("holder/--help");
  Commit(help, {.subject = "in --help"});
  std::string config = Init("holder/-c");
  Commit(config, {.subject = "in -c"});

  std::string cwd = AbsPath(".");
  // Relative repos resolve against the working directory, which is moved into the temp dir.
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  FakeStore store;
  Connector c = Make();
  // "-r" is run as "./-r"; holder is searched below, where "--help" sorts before "-c".
  Status st = internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), Opts({"-r", "holder"}));
  // Restored before any ASSERT, which would return early and leave the process in the temp dir.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(store.Titles(), (std::vector<std::string>{"in -r", "in --help", "in -c"}));
  // The relative path comes back absolute.
  EXPECT_EQ(store.Extra("in -r")["repo_path"], dash);
  EXPECT_EQ(store.Extra("in --help")["repo"], "--help");
}

TEST_F(GitRepos, MissingAndFilePathsAreWarnedAboutOnEveryPassAndPassedOver) {
  std::string r = Init("good");
  Commit(r, {.subject = "kept"});
  ASSERT_TRUE(WriteFile(tmp_.Join("plain-file"), "", 0644));
  FakeStore store;
  Connector c = Make();
  // Two bad paths and one good, over two passes: 2 × 2 warnings, yet Collect succeeds.
  Options o = Opts({tmp_.Join("missing"), tmp_.Join("plain-file"), r});
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), store.Known(),
                                  store.Emit(), o));
  }
  EXPECT_EQ(store.Titles(), std::vector<std::string>{"kept"});
  auto warned = LogLines("repository path is not a directory");
  ASSERT_EQ(warned.size(), 4u);
  // First warning: the missing path, with the error from looking it up.
  EXPECT_NE(warned[0].find("no such file or directory"), std::string::npos) << warned[0];
  // Second: the plain file, which exists, so no error comes with it.
  EXPECT_NE(warned[1].find("err=<nil>"), std::string::npos) << warned[1];
}

TEST_F(GitRepos, AFailingRepositoryIsNamedAndTheOthersStillRun) {
  // Commits first so there is a log, then unsets the address so authors fails.
  std::string bad = Init("a-bad");  // no user.email, no authors
  Commit(bad, {.subject = "whose?"});
  Git(bad, {"config", "--unset", "user.email"});
  std::string good = Init("b-good");
  Commit(good, {.subject = "still read"});
  FakeStore store;
  Connector c = Make();
  Status st = internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), Opts({bad, good}));
  // bad sorts first but does not stop b-good from being read.
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), bad + ": git has no user.email here"));
  EXPECT_EQ(store.Titles(), std::vector<std::string>{"still read"});

  // Once the context has ended, the pass ends with its error alone.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Cancelled before the call: Collect returns the context's error before touching any repository.
  st = internal::Collect(c, ctx, *Time::FromUnix(kT0 - 10), nullptr, store.Emit(), Opts({good}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Message();
}

TEST_F(GitRepos, GitsOwnMessageOrItsExitStatusIsTheFailure) {
  // A program that fails like git: with a message, then without one.
  std::string fake = tmp_.Join("fakegit");
  // Fails every command; with the marker file present it exits 3 with nothing on stderr.
  ASSERT_TRUE(WriteFile(fake,
                        "#!/bin/sh\n"
                        "[ -f \"$0.quiet\" ] && exit 3\n"
                        "echo '  fatal: something broke  ' >&2; exit 128\n",
                        0755));
  std::string r = Init("r");
  FakeStore store;
  Connector c = Make(fake);
  Options o = Opts({r});
  // The log is the first command run and fails first.
  o.AllAuthors = true;
  Status st =
      internal::Collect(c, Context::Background(), *Time::FromUnix(kT0), nullptr, store.Emit(), o);
  ASSERT_FALSE(st);
  // The trimmed stderr, prefixed by the subcommand and the repository.
  EXPECT_EQ(st.error().Message(), r + ": git log: fatal: something broke");
  ASSERT_TRUE(WriteFile(fake + ".quiet", "", 0644));
  st = internal::Collect(c, Context::Background(), *Time::FromUnix(kT0), nullptr, store.Emit(), o);
  ASSERT_FALSE(st);
  // Without stderr, the exit status alone is the failure.
  EXPECT_EQ(st.error().Message(), r + ": exit status 3");
}

// Each repository's window moves only after its own good pass: one that
// fails (no user.email) holds back no other; a message holding the unit
// separator is a commit like any other, and a commit dated past what a Time
// holds is skipped with one warning a Run instead of failing its
// repository or being stored at a wrapped-around time.
TEST_F(GitRepos, EachRepositoryKeepsItsOwnWindow) {
  // git behind a wrapper that notes each command line.
  std::string args_log = tmp_.Join("args.log");
  std::string wrapper = tmp_.Join("git-wrapper");
  // Writes each argument on its own line to args_log, then runs the real git.
  ASSERT_TRUE(WriteFile(
      wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args_log + "'\nexec git \"$@\"\n", 0755));
  std::string r = Init("r");
  Commit(r, {.subject = "ok", .authored = kT0 - 3600});
  std::string b = Init("b");
  Commit(b, {.subject = "b's", .authored = kT0 - 3600});

  Time now = *Time::FromUnix(kT0);
  // The clock reads now by reference, so the test moves time between ticks.
  Connector c = Make(wrapper, [&] { return now; });
  FakeStore store;
  Options o = Opts({r, b});
  std::map<std::string, Time> last_good;
  // The --since of each log, by repository.
  std::map<std::string, std::vector<int64_t>> want;
  auto tick = [&] {
    return internal::Tick(c, Context::Background(), last_good, o, store.Known(), store.Emit());
  };

  ASSERT_TRUE(tick());
  // Before any good pass, the window is 14 calendar days back in the local zone.
  for (const auto& repo : {r, b}) want[repo].push_back(internal::WindowStart(Time(), now, 14, *tz::Local()).Unix());
  EXPECT_EQ(last_good, (std::map<std::string, Time>{{r, now}, {b, now}}));

  // b fails, r goes on; a commit whose subject holds the unit separator is
  // kept, one dated in the year 3000 skipped with a warning.
  Git(b, {"config", "--unset", "user.email"});
  // The subject holds the unit separator, which no longer splits a field.
  Commit(r, {.subject = "a\x1f" "b", .authored = kT0});
  // A committer date kT0+1 puts it in the window; its author date is past what a Time holds.
  Commit(r, {.subject = "year 3000", .authored = 32503680000, .committed = kT0 + 1});
  Commit(r, {.subject = "after it", .authored = kT0 + 1});
  now = *Time::FromUnix(kT0 + 3600);
  Status st = tick();
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), b + ": git has no user.email here")) << st.error().Message();
  // Second tick: both read from kT0, their last good start, minus the 48-hour overlap.
  for (const auto& repo : {r, b}) want[repo].push_back(kT0 - 48 * 3600);
  // r moves to this tick's start; b keeps kT0 because its pass failed.
  EXPECT_EQ(last_good, (std::map<std::string, Time>{{r, now}, {b, *Time::FromUnix(kT0)}}));
  auto skipped = LogLines("git log record skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("Unix time 32503680000 s is out of range"), std::string::npos) << skipped[0];

  Git(b, {"config", "user.email", kMe});
  now = *Time::FromUnix(kT0 + 7200);
  ASSERT_TRUE(tick());
  want[r].push_back(kT0 + 3600 - 48 * 3600);
  // r reads from kT0+3600 minus the overlap; b reads its failed window again.
  want[b].push_back(kT0 - 48 * 3600);  // its failed pass's window, read again
  EXPECT_EQ(last_good, (std::map<std::string, Time>{{r, now}, {b, now}}));
  // Third tick: every commit is known, so nothing new; year 3000 never arrives.
  EXPECT_EQ(store.Titles(), (std::vector<std::string>{"ok", "b's", "a\x1f" "b", "after it"}));
  EXPECT_EQ(store.Find("a\x1f" "b")->TS, *Time::FromUnix(kT0));
  // Read again in the overlap, the year-3000 commit is not warned about again.
  EXPECT_EQ(LogLines("git log record skipped").size(), 1u);

  std::map<std::string, std::vector<int64_t>> got;
  auto text = ReadFile(args_log);
  ASSERT_TRUE(text);
  // Each -C is followed by a repository path, so every --since is credited to the last -C seen.
  std::string repo, previous;
  for (const auto& line : Split(*text, "\n")) {
    if (previous == "-C") repo = line;
    // Nine characters of "--since=@" are cut, leaving the seconds.
    if (StartsWith(line, "--since=@")) got[repo].push_back(std::stoll(line.substr(9)));
    previous = line;
  }
  EXPECT_EQ(got, want);
}

// A new repository without commits needs no user.email: whose commits they
// are is asked only when there are some.
TEST_F(GitRepos, UserEmailIsAskedOnlyWhenTheLogHasCommits) {
  std::string fresh = Init("fresh", "");
  FakeStore store;
  Connector c = Make();
  EXPECT_TRUE(internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), Opts({fresh})));
  Commit(fresh, {.subject = "first"});
  Status st = internal::Collect(c, Context::Background(), *Time::FromUnix(kT0 - 10), nullptr,
                                store.Emit(), Opts({fresh}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), fresh + ": git has no user.email here"));
}

TEST(WindowStart, CalendarDaysBackBeforeTheFirstGoodPassThenTheOverlap) {
  auto berlin = tz::Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Message();
  // 2026-04-05 12:00 CEST; 14 calendar days back is 2026-03-22 12:00 CET,
  // an hour more than 14 × 24 h.
  Time start = *Time::Parse("2026-04-05T12:00:00+02:00");
  // Calendar days in Berlin cross a DST change, so the span is an hour longer than 14 × 24 hours.
  EXPECT_EQ(internal::WindowStart(Time(), start, 14, **berlin),
            *Time::Parse("2026-03-22T12:00:00+01:00"));
  // One UTC day back from start, 10:00 UTC.
  EXPECT_EQ(internal::WindowStart(Time(), start, 1, *tz::UTC()),
            *Time::Parse("2026-04-04T10:00:00Z"));
  Time good = *Time::Parse("2026-04-05T11:00:00Z");
  // After a good pass the zone and backfill play no part: good minus 48 hours.
  EXPECT_EQ(internal::WindowStart(good, start, 14, **berlin), *Time::Parse("2026-04-03T11:00:00Z"));
  // A backfill beyond any calendar does not wrap into the future.
  EXPECT_TRUE(internal::WindowStart(Time(), start, INT64_MAX, *tz::UTC()).Before(start));
}

TEST(Options, DecodeFillsDefaultsAndNamesTheFirstProblem) {
  struct Case {
    std::string json;
    std::string want_err;  // "" = decodes
    // The BackfillDays expected after decode; 0 or absent becomes 14.
    int64_t backfill = 0;
  } cases[] = {
      {"null", "", 14},
      {"{}", "", 14},
      {R"({"repos": ["~/src"], "authors": ["me"], "all_authors": true, "backfill_days": 3})", "",
       3},
      {R"({"backfill_days": 0})", "", 14},
      {R"({"backfill_days": -1, "repos": [" "]})", "backfill_days must not be negative"},
      {R"({"repos": ["/a", " \t"]})", "repos contains an empty path"},
      {R"({"authors": ["", " "]})", "", 14},  // authors are not checked here
      {R"({"repo": ["/a"]})", "json: unknown field \"repo\""},
      {R"({"repos": "/a"})", ""},  // the decoder's own type message, whatever it says
  };
  // A null clock falls back to Time::Now in the constructor.
  Connector c(log::Logger::Discard(), "git", nullptr);
  for (const auto& k : cases) {
    Json options = *ParseJSON(k.json);
    auto got = internal::Decode(options);
    Status v = c.ValidateOptions(options);
    // Only failure is checked, since the message comes from the JSON decoder.
    if (k.json == R"({"repos": "/a"})") {
      EXPECT_FALSE(got) << k.json;
      EXPECT_FALSE(v) << k.json;
      continue;
    }
    if (k.want_err.empty()) {
      ASSERT_TRUE(got) << k.json << ": " << got.error().Message();
      EXPECT_EQ(got->BackfillDays, k.backfill) << k.json;
      EXPECT_TRUE(v) << k.json;
    } else {
      ASSERT_FALSE(got) << k.json;
      EXPECT_EQ(got.error().Message(), k.want_err);
      ASSERT_FALSE(v);
      // ValidateOptions gives the same message as Decode, since it only runs Decode.
      EXPECT_EQ(v.error().Message(), k.want_err);
    }
  }
}

TEST_F(GitRepos, RunReportsWhatStopsItAndOtherwiseCollectsUntilTheContextEnds) {
  connector::RunOptions ro;
  ro.Options = *ParseJSON(R"({"backfill_days": -2})");
  Connector c = Make();
  Status st =
      c.Run(Context::Background(), ro, [](const Context&, model::Observation) { return OK(); });
  ASSERT_FALSE(st);
  // Decoding fails before the repos warning and the PATH lookup.
  EXPECT_EQ(st.error().Message(), "options: backfill_days must not be negative");

  ro.Options = Json::object();
  // Empty repos warn first; then LookPath fails for the missing program, so exactly one warning
  // line exists.
  Connector missing = Make("qor-no-such-git");
  st = missing.Run(Context::Background(), ro,
                   [](const Context&, model::Observation) { return OK(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), "git is not installed or not in PATH: "));
  // The lookup's error is wrapped, so its kind can still be tested.
  EXPECT_TRUE(Is(st.error(), childproc::ErrNotFound));
  EXPECT_EQ(LogLines("no repositories configured: set [connectors.git.options] repos").size(), 1u);

  // The real thing: the runtime's Known and an emit; Run ends with the
  // context, which the test ends once the commit has arrived.
  std::string r = Init("r");
  Commit(r, {.subject = "through Run", .authored = kT0 - 60});
  ro.Options = Json{{"repos", Json::array({r})}};
  FakeStore store;
  ro.Known = store.Known();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto emit = store.Emit();
  // The emit cancels the context after the first commit; Loop then ends and Run returns OK.
  st = c.Run(ctx, ro, [&](const Context& ectx, model::Observation o) {
    Status s = emit(ectx, std::move(o));
    cancel();
    return s;
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(store.Titles(), std::vector<std::string>{"through Run"});
}

TEST(New, IsTheGitSourceWithItsSchema) {
  auto c = New();
  EXPECT_EQ(c->ID(), "git");
  model::Source s = c->Describe();
  EXPECT_EQ(s.ID, "git");
  EXPECT_EQ(s.Title, "Git commits");
  EXPECT_EQ(s.ExtraSchema, ExtraSchema());
  // The connector must also be reachable as an OptionsValidator through the pointer New returns.
  EXPECT_NE(dynamic_cast<connector::OptionsValidator*>(c.get()), nullptr);
}

}  // namespace
}  // namespace qor::git
