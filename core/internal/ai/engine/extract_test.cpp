// Unpacking archives built here byte by byte: where members land, which are
// refused and with what text, the bounds, links that try to lead out, modes,
// names, and finding and merging what was unpacked.
#include "internal/ai/engine/extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "testing/archive_builder/archive_builder.hpp"
#include "testing/temp_dir.hpp"

namespace qor::engine {
namespace {

namespace fs = std::filesystem;
using internal::CheckLinkTarget;
using internal::MergeInto;
using internal::SafeJoin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testutil::Kind;
using testutil::Member;

// Everything below root as "name" -> "file:<content>", "dir" or
// "link:<target>", names relative to root.
std::map<std::string, std::string> Tree(const std::string& root) {
  // A std::map keeps names in byte order, so the ElementsAre checks below expect exactly that
  // order, with a folder listed before the entries under it.
  std::map<std::string, std::string> out;
  // The error_code form turns a root that does not exist into an empty map instead of an
  // exception, so a refused extraction can be checked with ElementsAre().
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Lexically: fs::relative would resolve the links being listed.
    std::string rel = it->path().lexically_relative(root).string();
    // The link check comes first because is_directory follows links: a link to a folder would
    // otherwise be listed as "dir" and its target lost.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      // An unreadable file shows as "file:?" so the comparison fails with a visible value rather
      // than aborting the walk.
      out[rel] = "file:" + ReadFile(it->path().string()).value_or("?");
    }
  }
  return out;
}

// lstat reports the link itself, not what it points to; the 07777 mask keeps the setuid, setgid
// and sticky bits so a dropped setuid bit shows up.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ExtractTest : public ::testing::Test {
 protected:
  // Fixing the umask makes the asserted modes independent of the environment running the tests;
  // TearDown puts the caller's umask back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The archive at dir/name with members, unpacked into dir/out.
  Status TarGz(const std::vector<Member>& members, const std::string& name = "a.tar.gz") {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void and this one returns the Status.
    EXPECT_TRUE(testutil::WriteTarGz(dir_.Join(name), members));
    return Extract(dir_.Join(name), out());
  }
  Status Zip(const std::vector<Member>& members, const std::string& name = "a.zip") {
    EXPECT_TRUE(testutil::WriteZip(dir_.Join(name), members));
    return Extract(dir_.Join(name), out());
  }
  // Every call in one test unpacks into this same folder, so members pile up across calls unless a
  // test removes it in between.
  std::string out() const { return dir_.Join("out"); }

  testutil::TempDir dir_{"qor-extract"};
  mode_t old_umask_ = 0;
};

// Each name is cleaned before the root check: "x/../a/b" becomes "a/b", while "a/../../b" cleans
// to "../b" and so leaves the root.
TEST(SafeJoinTest, CleansNamesAndRefusesThoseThatLeave) {
  struct Case {
    std::string name;
    std::string want;  // the path, or the refusal
  } cases[] = {
      {"./a/b", "/r/a/b"},
      {"a//b", "/r/a/b"},
      {"x/../a/b", "/r/a/b"},
      {"a/b/", "/r/a/b"},
      {"./", "/r"},
      {"", "/r"},
      {"a/..", "/r"},
      {"../a", "unsafe path \"../a\" in archive"},
      {"a/../../b", "unsafe path \"a/../../b\" in archive"},
      {"..", "unsafe path \"..\" in archive"},
      {"/etc/x", "unsafe path \"/etc/x\" in archive"},
      {"\\evil", "unsafe path \"\\\\evil\" in archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SafeJoin("/r", c.name);
    // Folds success and failure into one string so a single expected value covers both the joined
    // path and the refusal text.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

// A relative target is resolved from the link's folder: "/r/a/b/c" with "../../x" reaches /r/x,
// inside, while "/r/a" with ".." reaches "/", outside.
TEST(CheckLinkTargetTest, AcceptsOnlyTargetsInsideTheRoot) {
  struct Case {
    std::string link, target, want;  // want "" = accepted
  } cases[] = {
      {"/r/bin/lib.so", "../lib/lib.so.1", ""},
      {"/r/lib.so", "lib.so.1", ""},
      {"/r/a/b/c", "../../x", ""},
      {"/r/a", ".", ""},
      {"/r/a", "..", "link target \"..\" escapes the extraction directory"},
      {"/r/bin/lib.so", "../../x", "link target \"../../x\" escapes the extraction directory"},
      // A sibling whose name begins like the root's is outside it.
      {"/r/a", "../r2/x", "link target \"../r2/x\" escapes the extraction directory"},
      {"/r/bin/lib.so", "/usr/lib/x", "absolute link target \"/usr/lib/x\" in archive"},
      {"/r/bin/lib.so", "\\x", "absolute link target \"\\\\x\" in archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    Status st = CheckLinkTarget("/r", c.link, c.target);
    EXPECT_EQ(ErrText(st), c.want);
  }
}

TEST_F(ExtractTest, TheFormatComesFromTheNameInAnyCase) {
  ASSERT_TRUE(testutil::WriteTarGz(dir_.Join("a.TGZ"), {{.Name = "t", .Content = "tar"}}));
  ASSERT_TRUE(testutil::WriteZip(dir_.Join("b.Zip"), {{.Name = "z", .Content = "zip"}}));
  // Real gzip-compressed tar content under a ".tar.xz" name, so only the name can cause the
  // refusal.
  ASSERT_TRUE(testutil::WriteTarGz(dir_.Join("c.tar.xz"), {{.Name = "x"}}));

  ASSERT_TRUE(Extract(dir_.Join("a.TGZ"), out())) << "tgz";
  ASSERT_TRUE(Extract(dir_.Join("b.Zip"), out())) << "zip";
  // Both archives went into the same folder, so the tree holds one member of each.
  EXPECT_THAT(Tree(out()), ElementsAre(Pair("t", "file:tar"), Pair("z", "file:zip")));

  // The refusal comes after the target and its missing parent are made, which is why the folder
  // exists with mode 0700 afterwards.
  Status st = Extract(dir_.Join("c.tar.xz"), dir_.Join("other/deeper"));
  EXPECT_EQ(ErrText(st), "unsupported archive type: c.tar.xz");
  EXPECT_TRUE(fs::is_directory(dir_.Join("other/deeper")));
  EXPECT_EQ(ModeOf(dir_.Join("other/deeper")), 0700);
}

TEST_F(ExtractTest, ReadAndOpenErrorsAreReturnedAsTheyAre) {
  EXPECT_EQ(ErrText(Extract(dir_.Join("missing.tar.gz"), out())),
            "open " + dir_.Join("missing.tar.gz") + ": no such file or directory");
  // The reader's own words.
  ASSERT_TRUE(WriteFile(dir_.Join("junk.zip"), std::string(4096, 'j'), 0644));
  EXPECT_EQ(ErrText(Extract(dir_.Join("junk.zip"), out())), "Unrecognized archive format");
  ASSERT_TRUE(WriteFile(dir_.Join("junk.tgz"), std::string(4096, 'j'), 0644));
  EXPECT_EQ(ErrText(Extract(dir_.Join("junk.tgz"), out())), "Unrecognized archive format");
  ASSERT_TRUE(testutil::WriteTarGz(dir_.Join("whole.tgz"), {{.Name = "f", .Content = "x"}}));
  std::string whole = ReadFile(dir_.Join("whole.tgz")).value_or("");
  // Half of a valid archive's bytes, so the gzip stream ends early.
  ASSERT_TRUE(WriteFile(dir_.Join("cut.tgz"), whole.substr(0, whole.size() / 2), 0644));
  EXPECT_EQ(ErrText(Extract(dir_.Join("cut.tgz"), out())), "truncated gzip input");
}

TEST_F(ExtractTest, TarMembersLandByType) {
  ASSERT_TRUE(TarGz({
      {.Name = "./a/b", .Content = "one"},
      {.Name = "x/../a/c", .Content = "two", .TarType = '\0'},  // the legacy regular type
      {.Name = "legacy-dir/", .TarType = '\0'},
      {.Name = "d/e", .Type = Kind::kDir},
      {.Name = "./", .Type = Kind::kDir},
      {.Name = "bin/lib.so", .Type = Kind::kSymlink, .Link = "../lib/lib.so.1"},
      {.Name = "lib/lib.so.1", .Content = "elf"},
  }));
  // Parent folders appear for members that name none of their own, the "./" member adds nothing,
  // and the legacy-type name ending in "/" becomes a folder.
  EXPECT_THAT(Tree(out()),
              ElementsAre(Pair("a", "dir"), Pair("a/b", "file:one"), Pair("a/c", "file:two"),
                          Pair("bin", "dir"), Pair("bin/lib.so", "link:../lib/lib.so.1"),
                          Pair("d", "dir"), Pair("d/e", "dir"), Pair("legacy-dir", "dir"),
                          Pair("lib", "dir"), Pair("lib/lib.so.1", "file:elf")));
  // Reading through the link reaches the file unpacked after it, so a link may come before its
  // target in the archive.
  EXPECT_EQ(ReadFile(out() + "/bin/lib.so").value_or(""), "elf");
}

TEST_F(ExtractTest, ALinkReplacesWhatStandsAtItsPath) {
  // Later members of the same name win: the file and the empty folder are both replaced by links.
  ASSERT_TRUE(TarGz({
      {.Name = "lib.so", .Content = "old"},
      {.Name = "empty", .Type = Kind::kDir},
      {.Name = "lib.so", .Type = Kind::kSymlink, .Link = "lib.so.1"},
      {.Name = "empty", .Type = Kind::kSymlink, .Link = "lib.so.1"},
  }));
  EXPECT_THAT(Tree(out()),
              ElementsAre(Pair("empty", "link:lib.so.1"), Pair("lib.so", "link:lib.so.1")));
}

TEST_F(ExtractTest, TarMembersOfOtherTypesAndBadNamesAreRefused) {
  struct Case {
    Member member;
    std::string want;
  } cases[] = {
      {{.Name = "hard", .Type = Kind::kHardlink, .Link = "f"},
       "unsupported entry \"hard\" (type 1) in archive"},
      {{.Name = "tty", .Type = Kind::kCharDevice}, "unsupported entry \"tty\" (type 3) in archive"},
      {{.Name = "disk", .Type = Kind::kBlockDevice},
       "unsupported entry \"disk\" (type 4) in archive"},
      {{.Name = "pipe", .Type = Kind::kFifo}, "unsupported entry \"pipe\" (type 6) in archive"},
      {{.Name = "../up", .Content = "x"}, "unsafe path \"../up\" in archive"},
      {{.Name = "/etc/x", .Content = "x"}, "unsafe path \"/etc/x\" in archive"},
      {{.Name = "l", .Type = Kind::kSymlink, .Link = "/usr/lib/x"},
       "absolute link target \"/usr/lib/x\" in archive"},
      {{.Name = "bin/l", .Type = Kind::kSymlink, .Link = "../../x"},
       "link target \"../../x\" escapes the extraction directory"},
  };
  // The counter is bumped before the folder name is built, so case0.tar.gz unpacks into out1 and
  // no two cases share a folder.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string name = "case" + std::to_string(n++) + ".tar.gz";
    // Each archive begins with a good member, to show that a refusal stops the run without undoing
    // what was already written.
    ASSERT_TRUE(
        testutil::WriteTarGz(dir_.Join(name), {{.Name = "f", .Content = "first"}, c.member}));
    std::string into = dir_.Join("out" + std::to_string(n));
    EXPECT_EQ(ErrText(Extract(dir_.Join(name), into)), c.want);
    // What came before stays; nothing of the refused member is made.
    EXPECT_THAT(Tree(into), ElementsAre(Pair("f", "file:first")));
  }
}

// Each step of these chains passes the lexical link check; together they
// would write outside the target folder.
TEST_F(ExtractTest, AChainOfLinksCannotCarryAWriteOutside) {
  struct Case {
    std::string what;
    std::vector<Member> members;
    std::string want;
  } cases[] = {
      {"a link through a link to the root",
       {{.Name = "a", .Type = Kind::kSymlink, .Link = "."},
        {.Name = "a/b", .Type = Kind::kSymlink, .Link = ".."},
        {.Name = "b/escaped", .Content = "pwned"}},
       "link target \"..\" escapes the extraction directory"},
      {"a folder that resolves outside",
       {{.Name = "s", .Type = Kind::kSymlink, .Link = "."},
        {.Name = "t", .Type = Kind::kSymlink, .Link = "s/.."},
        {.Name = "t/escaped", .Content = "pwned"}},
       "unsafe path \"t/escaped\" in archive"},
      {"a folder made below such a folder",
       {{.Name = "s", .Type = Kind::kSymlink, .Link = "."},
        {.Name = "t", .Type = Kind::kSymlink, .Link = "s/.."},
        {.Name = "t/new", .Type = Kind::kDir}},
       "unsafe path \"t/new\" in archive"},
      {"a file written through a link",
       {{.Name = "s", .Type = Kind::kSymlink, .Link = "."},
        {.Name = "f", .Type = Kind::kSymlink, .Link = "s/../victim"},
        {.Name = "f", .Content = "pwned"}},
       "open " + dir_.Join("out/f") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share out(), so it is cleared first; the victim file is rewritten each time so
    // every case checks it afresh.
    fs::remove_all(out());
    ASSERT_TRUE(WriteFile(dir_.Join("victim"), "mine", 0644));
    // Lexically out/a/b -> ".." stays in out, but once a is resolved to out the link would sit at
    // out/b, where ".." is out's parent; in the fourth case s/.. is really dir_, and opening f
    // without following it gives the too-many-levels error.
    EXPECT_EQ(ErrText(TarGz(c.members)), c.want);
    EXPECT_EQ(ReadFile(dir_.Join("victim")).value_or(""), "mine");
    EXPECT_FALSE(fs::exists(dir_.Join("escaped")));
    EXPECT_FALSE(fs::exists(dir_.Join("new")));
  }
}

TEST_F(ExtractTest, ModesKeepTheArchivesBitsWithOwnerReadAndWrite) {
  // Traced: 0444 becomes 0644 and 0 becomes 0600 as owner read and write are added, 04755 loses
  // setuid to 0755, and folders are 0700 whatever the archive says.
  ASSERT_TRUE(TarGz({
      {.Name = "exe", .Content = "x", .Mode = 0755},
      {.Name = "ro", .Content = "x", .Mode = 0444},
      {.Name = "none", .Content = "x", .Mode = 0},
      {.Name = "suid", .Content = "x", .Mode = 04755},
      {.Name = "dir", .Type = Kind::kDir, .Mode = 0755},
      {.Name = "made/f", .Content = "x", .Mode = 0600},
  }));
  EXPECT_EQ(ModeOf(out() + "/exe"), 0755);
  EXPECT_EQ(ModeOf(out() + "/ro"), 0644);
  EXPECT_EQ(ModeOf(out() + "/none"), 0600);
  EXPECT_EQ(ModeOf(out() + "/suid"), 0755);
  EXPECT_EQ(ModeOf(out() + "/dir"), 0700);
  EXPECT_EQ(ModeOf(out() + "/made"), 0700);
  EXPECT_EQ(ModeOf(out()), 0700);

  ASSERT_TRUE(Zip({
      {.Name = "zexe", .Content = "x", .Mode = 0755},
      {.Name = "zro", .Content = "x", .Mode = 0400},
      {.Name = "zdir/", .Type = Kind::kDir, .Mode = 0755},
  }));
  EXPECT_EQ(ModeOf(out() + "/zexe"), 0755);
  EXPECT_EQ(ModeOf(out() + "/zro"), 0600);
  EXPECT_EQ(ModeOf(out() + "/zdir"), 0700);
}

TEST_F(ExtractTest, ZipMembersOtherThanFilesAndFoldersAreRefused) {
  struct Case {
    Member member;
    std::string want;
  } cases[] = {
      {{.Name = "l", .Type = Kind::kSymlink, .Mode = 0777, .Link = "f"},
       "unsupported entry \"l\" (mode Lrwxrwxrwx) in archive"},
      {{.Name = "tty", .Type = Kind::kCharDevice, .Mode = 0620},
       "unsupported entry \"tty\" (mode Dcrw--w----) in archive"},
      {{.Name = "disk", .Type = Kind::kBlockDevice, .Mode = 0660},
       "unsupported entry \"disk\" (mode Drw-rw----) in archive"},
      {{.Name = "../up", .Content = "x"}, "unsafe path \"../up\" in archive"},
  };
  // Same numbering as the tar cases: archive caseN unpacks into out(N+1).
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string name = "case" + std::to_string(n++) + ".zip";
    ASSERT_TRUE(testutil::WriteZip(dir_.Join(name), {{.Name = "f", .Content = "first"}, c.member}));
    std::string into = dir_.Join("out" + std::to_string(n));
    EXPECT_EQ(ErrText(Extract(dir_.Join(name), into)), c.want);
    EXPECT_THAT(Tree(into), ElementsAre(Pair("f", "file:first")));
  }
}

TEST_F(ExtractTest, NamesBeyondASCIIAndBeyondTheTarHeaderArrive) {
  // 211 bytes in all, more than the 100-byte name field of a tar header.
  const std::string deep = std::string(120, 'd') + "/" + std::string(90, 'f');
  const std::string gnu = std::string(150, 'g');
  ASSERT_TRUE(Zip({{.Name = "модель/ñandú.txt", .Content = "zip"}}, "names.zip"));
  ASSERT_TRUE(TarGz({
      {.Name = "данные/数据.txt", .Content = "tar"},
      {.Name = deep, .Content = "pax"},
      // A GNU long-name record names the member after it.
      {.Name = "././@LongLink", .Content = gnu + '\0', .TarType = 'L'},
      {.Name = "cut-short", .Content = "gnu"},
  }));
  auto tree = Tree(out());
  EXPECT_EQ(tree["модель/ñandú.txt"], "file:zip");
  EXPECT_EQ(tree["данные/数据.txt"], "file:tar");
  EXPECT_EQ(tree[deep], "file:pax");
  EXPECT_EQ(tree[gnu], "file:gnu");
  // Only the unpacking thread read names as UTF-8.
  EXPECT_STREQ(::setlocale(LC_ALL, nullptr), "C");
}

// A thousand files per folder, in d0, d1 and so on; no content, so each file is empty.
std::vector<Member> ManyFiles(int n) {
  std::vector<Member> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.Name = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i)});
  }
  return out;
}

size_t FileCount(const std::string& root) {
  size_t n = 0;
  // Only regular files count, so the d0..d20 folders do not.
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
  return n;
}

TEST_F(ExtractTest, AtMost20000Members) {
  // The tar reader meets the 20001st member last, with the 20000 before it
  // already unpacked.
  EXPECT_EQ(ErrText(TarGz(ManyFiles(20001), "over.tar.gz")), "archive has too many entries");
  // The refusal leaves the 20000 files written before it in place.
  EXPECT_EQ(FileCount(out()), 20000u);
  fs::remove_all(out());

  // The zip's count is known before anything is written. (One name over and
  // over: members are counted, not files.)
  std::vector<Member> same(20000, Member{.Name = "f"});
  ASSERT_TRUE(Zip(same, "max.zip"));
  EXPECT_THAT(Tree(out()), ElementsAre(Pair("f", "file:")));
  fs::remove_all(out());

  same.push_back({.Name = "g"});
  EXPECT_EQ(ErrText(Zip(same, "over.zip")), "archive has too many entries");
  // Nothing is written, but out() exists because Extract makes the target first.
  EXPECT_THAT(Tree(out()), ElementsAre());
}

// 4 << 30 = 4294967296 bytes.
constexpr uint64_t k4GiB = uint64_t{4} << 30;

TEST_F(ExtractTest, DeclaredContentAbove4GiBIsRefusedBeforeItIsWritten) {
  // Headers that declare more than the archive holds: nothing that big is
  // ever written here.
  EXPECT_EQ(ErrText(TarGz(
                {{.Name = "small", .Content = "x"}, {.Name = "huge", .DeclaredSize = k4GiB + 1}})),
            "archive is too large when unpacked");
  EXPECT_THAT(Tree(out()), ElementsAre(Pair("small", "file:x")));
  fs::remove_all(out());

  // Exactly 4 GiB passes the limit: this one fails only where its content
  // runs out.
  Status exact = TarGz({{.Name = "huge", .DeclaredSize = k4GiB}});
  // Exactly the limit is allowed, so the failure must come from something other than the size
  // check.
  ASSERT_FALSE(exact);
  EXPECT_NE(exact.error().Message(), "archive is too large when unpacked");
  fs::remove_all(out());

  // 3 GiB then 1 GiB + 1 byte: the running total reaches 4 GiB + 1 only at the second member, so
  // the first is already written when the limit is hit.
  EXPECT_EQ(ErrText(Zip({{.Name = "three", .Content = "3", .DeclaredSize = 3 * (k4GiB / 4)},
                         {.Name = "one", .Content = "1", .DeclaredSize = k4GiB / 4 + 1}})),
            "archive is too large when unpacked");
  EXPECT_THAT(Tree(out()), ElementsAre(Pair("three", "file:3")));
}

TEST_F(ExtractTest, AZipMemberIsCutAtItsDeclaredSize) {
  // The deflated stream holds a MiB; the headers say 10 bytes.
  ASSERT_TRUE(Zip({{.Name = "bomb", .Content = std::string(1 << 20, 'a'), .DeclaredSize = 10},
                   {.Name = "next", .Content = "after"}}));
  EXPECT_THAT(Tree(out()), ElementsAre(Pair("bomb", "file:" + std::string(10, 'a')),
                                       Pair("next", "file:after")));
}

TEST_F(ExtractTest, FindBinaryTakesTheShallowestThenTheFirstInTheWalk) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {{"build/bin/llama-server", "llama-server"}, "llama-server"},
      {{"b/llama-server", "a/llama-server"}, "a/llama-server"},
      {{"a/x/llama-server", "b/llama-server.exe"}, "b/llama-server.exe"},
      {{"llama-server/llama-server", "x/y/z"}, "llama-server/llama-server"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string root = dir_.Join("find" + std::to_string(n++));
    SCOPED_TRACE(root);
    for (const auto& f : c.files) {
      ASSERT_TRUE(MakeDirs(DirName(root + "/" + f)));
      ASSERT_TRUE(WriteFile(root + "/" + f, "bin", 0755));
    }
    auto got = FindBinary(root);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, root + "/" + c.want);
  }

  std::string empty = dir_.Join("empty");
  // The only candidate is a folder, so the search comes up empty.
  ASSERT_TRUE(MakeDirs(empty + "/llama-server"));  // a folder is no program
  EXPECT_EQ(ErrText(FindBinary(empty)), "no llama-server binary found in " + empty);
  EXPECT_EQ(ErrText(FindBinary(dir_.Join("absent"))),
            "open " + dir_.Join("absent") + ": no such file or directory");
}

TEST_F(ExtractTest, MergeIntoStripsSingleTopFoldersAndReplacesFiles) {
  std::string unpacked = dir_.Join("staging/.extra-0"), dest = dir_.Join("staging/bin");
  // The only top entry is cudart, whose only entry is bin, so both levels are stripped and bin's
  // three files land directly in dest.
  for (const char* f :
       {"cudart/bin/libcudart.so", "cudart/bin/libcublas.so", "cudart/bin/README"}) {
    ASSERT_TRUE(MakeDirs(DirName(unpacked + "/" + f)));
    ASSERT_TRUE(WriteFile(unpacked + "/" + f, "new", 0644));
  }
  ASSERT_TRUE(MakeDirs(dest));
  ASSERT_TRUE(WriteFile(dest + "/README", "old", 0644));
  ASSERT_TRUE(WriteFile(dest + "/llama-server", "bin", 0755));

  ASSERT_TRUE(MergeInto(unpacked, dest, dir_.Join("staging")));
  EXPECT_THAT(Tree(dest), UnorderedElementsAre(
                              Pair("README", "file:new"), Pair("libcublas.so", "file:new"),
                              Pair("libcudart.so", "file:new"), Pair("llama-server", "file:bin")));
  EXPECT_FALSE(fs::exists(unpacked));

  // Two entries at the top: nothing is stripped.
  ASSERT_TRUE(MakeDirs(unpacked + "/lib"));
  ASSERT_TRUE(WriteFile(unpacked + "/lib/x.so", "x", 0644));
  ASSERT_TRUE(WriteFile(unpacked + "/notes", "n", 0644));
  ASSERT_TRUE(MergeInto(unpacked, dest, dir_.Join("staging")));
  EXPECT_EQ(Tree(dest)["lib/x.so"], "file:x");
  EXPECT_EQ(Tree(dest)["notes"], "file:n");

  // HasSubstr, since the returned text may wrap the open error in more words.
  EXPECT_THAT(ErrText(MergeInto(dir_.Join("absent"), dest, dir_.Join("staging"))),
              HasSubstr("open " + dir_.Join("absent") + ": no such file or directory"));
}

// A link that stays inside the extra archive's own folder can lead out once
// the single top folders above it are stripped: it is checked again where
// it lands, against the staging folder's real path.
TEST_F(ExtractTest, MergeIntoRefusesALinkThatLeadsOutOnceMoved) {
  struct Case {
    std::string name;
    std::string link;  // under .extra-0
    std::string target;
    std::string err;  // empty = merged
  };
  // a, b and c are single folders that get stripped, so libx.so lands in staging/build/bin:
  // "../../../outside" then reaches data/outside and "../../.." reaches data, both above staging,
  // while "../llama-server" reaches staging/build/llama-server.
  const std::vector<Case> cases = {
      {"three levels up from a stripped chain", "a/b/c/libx.so", "../../../outside",
       "link target \"../../../outside\" escapes the extraction directory"},
      {"up to the staging folder's parent", "a/b/c/libx.so", "../../..",
       "link target \"../../..\" escapes the extraction directory"},
      {"a sibling in the bin folder", "a/b/c/libx.so", "libx.so.1", ""},
      {"up into the staging folder", "a/b/c/libx.so", "../llama-server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary folder per case, so no merge sees what an earlier case left behind.
    testutil::TempDir top{"qor-merge"};
    std::string staging = top.Join("data/engine.tmp");
    std::string unpacked = staging + "/.extra-0", dest = staging + "/build/bin";
    ASSERT_TRUE(MakeDirs(dest));
    ASSERT_TRUE(WriteFile(staging + "/build/llama-server", "bin", 0755));
    ASSERT_TRUE(MakeDirs(DirName(unpacked + "/" + c.link)));
    // Inside .extra-0 where it was unpacked, every one of these is either
    // inside or was let through by the extraction's own check.
    fs::create_symlink(c.target, unpacked + "/" + c.link);
    // The file the sibling link names is merged as well, so that link resolves in dest.
    ASSERT_TRUE(WriteFile(unpacked + "/a/b/c/libx.so.1", "x", 0644));
    Status st = MergeInto(unpacked, dest, staging);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << ErrText(st);
      EXPECT_TRUE(fs::is_symlink(dest + "/libx.so"));
    } else {
      EXPECT_EQ(ErrText(st), c.err);
    }
  }
}

}  // namespace
}  // namespace qor::engine
