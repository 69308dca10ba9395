// The installer against the ranged file server: planning, what counts as
// installed, a whole install and what it leaves on disk, installed.json
// byte for byte, failures with their texts, what an interrupted install
// leaves to the next one, and installs that meet each other.
#include "internal/ai/engine/installer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "internal/ai/engine/download.hpp"
#include "internal/ai/engine/installer_testutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "testing/scoped_env.hpp"

namespace qor::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// Uses lstat, so a symlink reports its own mode rather than its target's. The 07777 mask drops the
// file-type bits and keeps the permission, setuid, setgid and sticky bits, so a result compares
// directly with 0755 or 0600. A failed lstat is recorded but leaves st zeroed, so the mode comes
// back as 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class InstallerTest : public testfix::Fixture {
 protected:
  // Each test installs under its own data folder inside the fixture's work directory.
  std::string data_ = work_.Join("data");
  std::vector<Progress> progress_;
  // Appends every report in the order it arrives. progress_ keeps growing across all installs in
  // one test, which is why an empty progress_ at the end shows that no install reported anything.
  InstallProgressFunc Record() {
    return [this](const Progress& p) { progress_.push_back(p); };
  }
};

TEST_F(InstallerTest, PlansFromTheSettings) {
  auto in = Make(data_);
  const Hardware hw = testfix::Machine();
  struct Case {
    const char* name;
    config::Bundled settings;
    // These expectations are the variant and model id the plan should pick; an empty string means
    // the plan should carry the custom setting instead.
    std::string engine;  // variant, "" = custom program
    std::string model;   // id, "" = custom files
  };
  const Case cases[] = {
      // "big" needs acceleration, so a 16 GiB machine without it gets "mid";
      // without GPUs "vulkan" comes before "cpu".
      {"defaults", {}, "vulkan", "mid"},
      {"auto", {.Model = "auto", .Engine = "auto"}, "vulkan", "mid"},
      {"named", {.Model = "small", .Engine = "cpu"}, "cpu", "small"},
      {"own files",
       {.Model = "custom",
        .CustomGGUF = "/m.gguf",
        .CustomMMProj = "/p.gguf",
        .Engine = "path",
        .EnginePath = "/bin/llama"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same machine is planned for every case. Plan only reads the catalogue, so the cases
    // cannot affect each other.
    auto plan = in->Plan(c.settings, hw);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->Hardware, hw);
    // With engine "path", Plan leaves Engine and EngineDir empty and copies EnginePath into
    // CustomBinary. The model branch below works the same way for custom files.
    if (c.engine.empty()) {
      EXPECT_FALSE(plan->Engine);
      EXPECT_EQ(plan->EngineDir, "");
      EXPECT_EQ(plan->CustomBinary, "/bin/llama");
    } else {
      ASSERT_TRUE(plan->Engine);
      EXPECT_EQ(plan->Engine->Variant, c.engine);
      // The folder name is the tag, OS, architecture and variant joined by "-". For example, b7,
      // linux, amd64 and vulkan give engine/b7-linux-amd64-vulkan.
      EXPECT_EQ(plan->EngineDir, data_ + "/engine/b7-linux-amd64-" + c.engine);
      EXPECT_EQ(plan->CustomBinary, "");
    }
    if (c.model.empty()) {
      EXPECT_FALSE(plan->Model);
      EXPECT_EQ(plan->ModelDir, "");
      EXPECT_EQ(plan->CustomGGUF, "/m.gguf");
      EXPECT_EQ(plan->CustomMMProj, "/p.gguf");
    } else {
      ASSERT_TRUE(plan->Model);
      EXPECT_EQ(plan->Model->ID, c.model);
      EXPECT_EQ(plan->ModelDir, data_ + "/models/" + c.model);
    }
  }
}

TEST_F(InstallerTest, PlanErrors) {
  auto in = Make(data_);
  auto unknown = in->Plan({.Model = "nope"}, testfix::Machine());
  ASSERT_FALSE(unknown);
  // The message lists the catalogue's model ids in catalogue order, then the two special choices
  // auto and custom.
  EXPECT_EQ(unknown.error().Message(),
            "unknown model \"nope\" (available: big, mid, small, auto, custom)");
  Hardware mac = testfix::Machine();
  mac.OS = "darwin";
  // The default settings on darwin find no build. The catalogue's error names the OS/arch pair and
  // the requested variant, which is empty here.
  auto no_build = in->Plan({}, mac);
  ASSERT_FALSE(no_build);
  EXPECT_THAT(no_build.error().Message(),
              HasSubstr("the catalog has no llama.cpp build for darwin/amd64 (variant \"\")"));
  // A failed Plan has created nothing on disk, not even the data folder.
  EXPECT_FALSE(FileExists(data_));
}

// The whole road: both phases download, the build is unpacked with its extra
// archive merged next to llama-server, the manifests are written, and
// nothing of the install is left over. A second install finds everything.
TEST_F(InstallerTest, InstallsBuildAndModelAndLeavesOnlyTheInstalledFolders) {
  auto in = Make(data_);
  auto plan = in->Plan({}, testfix::Machine());
  ASSERT_TRUE(plan);
  const Engine& vk = E("linux", "vulkan");
  const Model& mid = M("mid");
  // Before anything is installed, the size is the build's archives plus both model files. Neither
  // Installed nor DownloadSize sends any request.
  EXPECT_EQ(in->DownloadSize(*plan), vk.TotalSize() + mid.TotalSize());
  EXPECT_FALSE(in->Installed(*plan));
  EXPECT_THAT(srv_->Requests(), IsEmpty());

  auto got = in->Install(Context::Background(), Record(), *plan);
  ASSERT_TRUE(got) << got.error().Message();
  const std::string dir = data_ + "/engine/b7-linux-amd64-vulkan";
  // The binary path follows wherever the archive placed llama-server. The tag and variant come
  // from the planned build.
  EXPECT_EQ(*got, (Installed{.Binary = dir + "/build/bin/llama-server",
                             .GGUF = data_ + "/models/mid/mid.gguf",
                             .MMProj = data_ + "/models/mid/mmproj.gguf",
                             .ModelID = "mid",
                             .EngineTag = "b7",
                             .EngineVariant = "vulkan"}));
  // Installed now agrees with Install's result, and nothing is left to download.
  EXPECT_EQ(in->Installed(*plan), *got);
  EXPECT_EQ(in->DownloadSize(*plan), 0);

  EXPECT_EQ(*ReadFile(dir + "/build/bin/llama-server"), "vulkan");
  // The executable bit from the archive survives unpacking and the swap into place.
  EXPECT_EQ(ModeOf(dir + "/build/bin/llama-server"), 0755);
  // The extra archive is unpacked into the same folder as llama-server.
  EXPECT_EQ(*ReadFile(dir + "/build/bin/libvulkan-extra.so"), "extra");
  EXPECT_EQ(*ReadFile(data_ + "/models/mid/mid.gguf"), bodies_[mid.GGUF.SHA256]);
  // After a successful install, data/engine holds the emptied downloads folder, the lock file
  // (which is not removed) and the one engine folder. No ".tmp" staging folder remains.
  EXPECT_THAT(work_.Entries("data/engine"),
              UnorderedElementsAre(".downloads", ".install.lock", "b7-linux-amd64-vulkan"));
  EXPECT_THAT(work_.Entries("data/engine/.downloads"), IsEmpty());
  EXPECT_THAT(work_.Entries("data/engine/b7-linux-amd64-vulkan"),
              UnorderedElementsAre("build", "installed.json"));
  EXPECT_THAT(work_.Entries("data/models/mid"),
              UnorderedElementsAre("mid.gguf", "mmproj.gguf", "installed.json"));

  // Every file's first and last reports, in install order.
  ASSERT_FALSE(progress_.empty());
  std::vector<std::string> files;
  // Consecutive reports for the same phase and file collapse into one entry. A file that reported,
  // stopped and then reported again would therefore show up twice and fail the ElementsAre check.
  for (const Progress& p : progress_) {
    if (files.empty() || files.back() != p.Phase + " " + p.File)
      files.push_back(p.Phase + " " + p.File);
  }
  EXPECT_THAT(files, ElementsAre("engine " + vk.Asset, "engine " + vk.Extra[0].Asset,
                                 "model mid.gguf", "model mmproj.gguf"));
  // The last report covers the last file, with Done equal to Total.
  EXPECT_EQ(progress_.back(), (Progress{"model", "mmproj.gguf", mid.MMProj.Size, mid.MMProj.Size}));

  srv_->ClearLog();
  // A null progress callback is accepted. The second install finds both folders usable and sends
  // no request.
  auto again = in->Install(Context::Background(), nullptr, *plan);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_THAT(srv_->Requests(), IsEmpty());
}

// A placeholder checksum or revision can never verify: what is still to be
// fetched and carries one refuses the whole install before any request;
// what is already in place does not count.
TEST_F(InstallerTest, PlaceholdersRefuseWhatIsStillToFetchBeforeAnyRequest) {
  const Catalog good = cat_;
  const std::string zeros64(64, '0'), zeros40(40, '0');
  // Every edit starts from the unedited catalogue, so each case carries only its own placeholder.
  auto edit = [&](const std::function<void(Catalog&)>& change) {
    cat_ = good;
    change(cat_);
  };
  // Returns a reference into the catalogue, so the case changes that build in place. It throws if
  // the catalogue has no vulkan build.
  auto vulkan = [](Catalog& c) -> Engine& {
    for (Engine& e : c.Engines) {
      if (e.Variant == "vulkan") return e;
    }
    throw std::runtime_error("no vulkan build");
  };
  // The mid model is taken by position; the next assertion checks that the position is right.
  auto mid = [](Catalog& c) -> Model& { return c.Models.at(1); };
  ASSERT_EQ(mid(cat_).ID, "mid");
  struct Case {
    const char* name;
    std::function<void(Catalog&)> change;
    std::string named;
  } cases[] = {
      {"an extra archive", [&](Catalog& c) { vulkan(c).Extra.at(0).SHA256 = zeros64; },
       E("linux", "vulkan").Extra.at(0).Asset},
      {"a model's revision", [&](Catalog& c) { mid(c).Revision = zeros40; }, "mid"},
      {"a projector", [&](Catalog& c) { mid(c).MMProj.SHA256 = zeros64; }, "mmproj.gguf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit(c.change);
    // Each case gets its own data folder, so nothing installed in one case is found by the next.
    auto in = Make(work_.Join(c.name));
    auto plan = in->Plan({}, testfix::Machine());
    ASSERT_TRUE(plan) << plan.error().Message();
    auto why = in->Unavailable(*plan);
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(Is(*why, ErrNotAvailable));
    // The message names the file that carries the placeholder: the extra archive, the model id for
    // a revision, or the projector's file name.
    EXPECT_THAT(why->Message(), HasSubstr("no published checksum for " + c.named + " yet"));
    auto got = in->Install(Context::Background(), Record(), *plan);
    ASSERT_FALSE(got);
    // Install returns Unavailable's error unchanged, without the "install …: " wrapping.
    EXPECT_EQ(got.error().Message(), why->Message());
  }
  // After all three cases there were no requests and no progress reports at all, so every refusal
  // happened before any download.
  EXPECT_THAT(srv_->Requests(), IsEmpty());
  EXPECT_THAT(progress_, IsEmpty());

  // The build with the placeholder is already there: only the model is
  // fetched.
  edit(cases[0].change);
  // The vulkan build, with its placeholder extra archive, is placed on disk. Only a missing part
  // is checked for placeholders, so this plan is available.
  PutEngine(data_, vulkan(cat_));
  auto in = Make(data_);
  auto plan = in->Plan({}, testfix::Machine());
  ASSERT_TRUE(plan);
  EXPECT_FALSE(in->Unavailable(*plan).has_value());
  ASSERT_TRUE(in->Install(Context::Background(), nullptr, *plan));
  ASSERT_FALSE(srv_->Requests().empty());
  // Every request goes to the hub, which means only the model was fetched.
  for (const auto& r : srv_->Requests()) EXPECT_TRUE(StartsWith(r.Path, "/hub/")) << r.Path;
}

TEST_F(InstallerTest, ManifestsAreWrittenByteForByte) {
  // The checksums are short made-up values: ManifestJSON writes whatever it is given.
  const File a{.Name = "m.gguf", .Size = 12, .SHA256 = "ab"};
  const File b{.Name = "p.gguf", .Size = 3, .SHA256 = "cd"};
  // An engine record leaves out model_id and files because they are empty. installed_at is written
  // exactly as given, fraction included.
  EXPECT_EQ(internal::ManifestJSON({.Tag = "b7",
                                    .Variant = "cpu",
                                    .Binary = "bin/llama-server",
                                    .InstalledAt = "2026-01-02T03:04:05.5Z"}),
            "{\n  \"tag\": \"b7\",\n  \"variant\": \"cpu\",\n  \"binary\": \"bin/llama-server\",\n"
            "  \"installed_at\": \"2026-01-02T03:04:05.5Z\"\n}");
  EXPECT_EQ(internal::ManifestJSON(
                {.ModelID = "mid", .Files = {a, b}, .InstalledAt = "2026-01-02T03:04:05Z"}),
            "{\n  \"model_id\": \"mid\",\n  \"files\": [\n    {\n      \"name\": \"m.gguf\",\n"
            "      \"size\": 12,\n      \"sha256\": \"ab\"\n    },\n    {\n      \"name\": "
            "\"p.gguf\",\n      \"size\": 3,\n      \"sha256\": \"cd\"\n    }\n  ],\n"
            "  \"installed_at\": \"2026-01-02T03:04:05Z\"\n}");

  // On disk: mode 0600 in a 0700 folder, the moment in UTC, and a file that
  // was there with other modes is brought to 0600.
  const std::string dir = work_.Join("m");
  ASSERT_TRUE(MakeDirs(dir, 0700));
  // A manifest already present with mode 0644 must end up at 0600 after the rewrite.
  ASSERT_TRUE(WriteFile(dir + "/installed.json", "old", 0644));
  ASSERT_TRUE(internal::WriteManifest(dir, {.ModelID = "mid", .Files = {a, b}}));
  EXPECT_EQ(ModeOf(dir + "/installed.json"), 0600);
  std::string text = *ReadFile(dir + "/installed.json");
  // Cuts out the timestamp that WriteManifest generated. The text runs from the last installed_at
  // key up to the closing quote, line break and brace.
  const std::string key = "\n  \"installed_at\": \"";
  size_t at = text.rfind(key);
  ASSERT_NE(at, std::string::npos) << text;
  std::string tail = text.substr(at + key.size());
  EXPECT_TRUE(tail.ends_with("\"\n}")) << text;
  // The fraction is optional, and when present it must not end in 0. For example, ".5Z" passes and
  // ".50Z" does not.
  EXPECT_THAT(tail.substr(0, tail.size() - 3),
              MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"
                           "(\\.[0-9]*[1-9])?Z"));
  // Reading back yields the files in the order they were written.
  auto back = internal::ReadManifest(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ModelID, "mid");
  EXPECT_EQ(back->Files, (std::vector<File>{a, b}));

  // The folder did not exist, and WriteManifest creates it with mode 0700.
  ASSERT_TRUE(internal::WriteManifest(work_.Join("new/e"), {.Tag = "b7"}));
  EXPECT_EQ(ModeOf(work_.Join("new/e")), 0700);

  // Read leniently: unknown keys pass, a known key of another type does not.
  EXPECT_TRUE(internal::ParseManifest(R"({"tag":"b7","extra":{"x":1}})"));
  // A known key of the wrong type fails, including inside a file entry, and so does a top level
  // that is not an object.
  EXPECT_FALSE(internal::ParseManifest(R"({"tag":7})"));
  EXPECT_FALSE(internal::ParseManifest(R"({"files":[{"size":"12"}]})"));
  EXPECT_FALSE(internal::ParseManifest("[]"));
}

// Folders whose manifest does not match the plan count as not installed,
// and the next install replaces them; model files that still verify are
// kept instead of being fetched again.
TEST_F(InstallerTest, FoldersThatDoNotMatchThePlanAreNotInstalled) {
  const Engine& cpu = E("linux", "cpu");
  const Model& small = M("small");
  const std::string edir = data_ + "/engine/b7-linux-amd64-cpu";
  const std::string mdir = data_ + "/models/small";
  struct Case {
    const char* name;
    internal::Manifest engine;
    // model_files_reused decides whether the model folder gets the catalogue's real files and the
    // case's manifest, or stays empty.
    internal::Manifest model;
    bool model_files_reused;
  };
  // A copy of one catalogue file with one field changed, so the model manifest disagrees with the
  // catalogue while the files on disk still match it.
  File other_sha = small.MMProj;
  other_sha.SHA256 = std::string(64, 'f');
  File other_size = small.GGUF;
  other_size.Size += 1;
  const std::vector<Case> cases = {
      {"older tag",
       {.Tag = "b6", .Variant = "cpu", .Binary = "bin/llama-server"},
       {.ModelID = "mid", .Files = {small.GGUF, small.MMProj}},
       true},
      {"other variant, sha differs",
       {.Tag = "b7", .Variant = "vulkan", .Binary = "bin/llama-server"},
       {.ModelID = "small", .Files = {small.GGUF, other_sha}},
       true},
      {"no binary, size differs",
       {.Tag = "b7", .Variant = "cpu"},
       {.ModelID = "small", .Files = {other_size, small.MMProj}},
       true},
      {"binary outside its folder, file missing from the list",
       {.Tag = "b7", .Variant = "cpu", .Binary = "../../outside/llama-server"},
       {.ModelID = "small", .Files = {small.GGUF}},
       true},
      {"binary names a folder", {.Tag = "b7", .Variant = "cpu", .Binary = "bin"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Every case starts from an empty data folder.
    std::filesystem::remove_all(data_, ec);
    ASSERT_TRUE(MakeDirs(edir + "/bin"));
    ASSERT_TRUE(WriteFile(edir + "/bin/llama-server", "old", 0755));
    ASSERT_TRUE(MakeDirs(data_ + "/outside"));
    // A runnable file outside the engine folder, which the escaping binary path points at. It must
    // not be accepted as the build.
    ASSERT_TRUE(WriteFile(data_ + "/outside/llama-server", "x", 0755));
    ASSERT_TRUE(internal::WriteManifest(edir, c.engine));
    ASSERT_TRUE(MakeDirs(mdir));
    if (c.model_files_reused) {
      ASSERT_TRUE(WriteFile(mdir + "/small.gguf", bodies_[small.GGUF.SHA256], 0600));
      ASSERT_TRUE(WriteFile(mdir + "/mmproj.gguf", bodies_[small.MMProj.SHA256], 0600));
      ASSERT_TRUE(internal::WriteManifest(mdir, c.model));
    }

    auto in = Make(data_);
    auto plan = in->Plan({.Model = "small", .Engine = "cpu"}, testfix::Machine());
    ASSERT_TRUE(plan);
    EXPECT_FALSE(in->Installed(*plan));
    // The size counts both model files even though the files on disk are correct: a folder whose
    // manifest does not match counts as a full download.
    EXPECT_EQ(in->DownloadSize(*plan), cpu.TotalSize() + small.TotalSize());

    srv_->ClearLog();
    auto got = in->Install(Context::Background(), nullptr, *plan);
    ASSERT_TRUE(got) << got.error().Message();
    // The fresh build's binary sits where the cpu archive puts it. The stale bin folder is gone
    // because the whole engine folder was replaced.
    EXPECT_EQ(got->Binary, edir + "/llama-b7/llama-server");
    EXPECT_EQ(*ReadFile(got->Binary), "cpu");
    EXPECT_FALSE(FileExists(edir + "/bin"));
    std::vector<std::string> paths;
    for (const auto& r : srv_->Requests()) paths.push_back(r.Path);
    if (c.model_files_reused) {
      // The model files were checked against the catalogue and kept, so only the engine archive
      // was fetched.
      EXPECT_THAT(paths, ElementsAre("/engine/b7/" + cpu.Asset));
    } else {
      EXPECT_THAT(paths, ElementsAre("/engine/b7/" + cpu.Asset, ModelPath(small, small.GGUF),
                                     ModelPath(small, small.MMProj)));
    }
    EXPECT_EQ(in->Installed(*plan), *got);
  }
}

TEST_F(InstallerTest, FailuresCarryTheirStepAndLeaveNoStaging) {
  // Each case starts from a fresh catalogue and server (SetUp), so the
  // faults look their entries up when they run.
  const std::string cpu_asset = E("linux", "cpu").Asset;
  // Rewrites the first engine entry's size and checksum to match the new bytes, so the download
  // verifies and the failure comes from the unpack step.
  auto replace_cpu_archive = [this, cpu_asset](const std::string& bytes) {
    Engine& cpu = cat_.Engines[0];
    cpu.Size = static_cast<int64_t>(bytes.size());
    cpu.SHA256 = testfix::Sha256Hex(bytes);
    srv_->Put("/engine/b7/" + cpu_asset, bytes);
  };
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string text;  // the whole error, or its start with a "*" at the end
    bool checksum;
  };
  const std::vector<Case> cases = {
      {"engine refused", [&] { srv_->Put("/engine/b7/" + cpu_asset, "", {.Status = 404}); },
       "install engine: server answered 404 Not Found", false},
      {"model file damaged",
       [&] {
         const Model& small = M("small");
         // The projector is served at its catalogue size but with different content, so only the
         // checksum catches it.
         srv_->Put(ModelPath(small, small.MMProj), testfix::Body(small.MMProj.Size, 99));
       },
       "install model: checksum mismatch for mmproj.gguf: sha256 *", true},
      {"no program in the build",
       [&] { replace_cpu_archive(Archive("plain.tar.gz", {{.Name = "README", .Content = "hi"}})); },
       "install engine: no llama-server binary found in " + data_ +
           "/engine/b7-linux-amd64-cpu.tmp",
       false},
      {"not an archive", [&] { replace_cpu_archive("not gzip at all"); },
       "install engine: unpack " + cpu_asset + ": *", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
    c.fault();
    auto in = Make(data_);
    auto plan = in->Plan({.Model = "small", .Engine = "cpu"}, testfix::Machine());
    ASSERT_TRUE(plan);
    auto got = in->Install(Context::Background(), nullptr, *plan);
    ASSERT_FALSE(got);
    // A trailing "*" turns the expected text into a prefix, for messages whose tail varies.
    if (c.text.ends_with("*")) {
      EXPECT_THAT(got.error().Message(), testing::StartsWith(c.text.substr(0, c.text.size() - 1)));
    } else {
      EXPECT_EQ(got.error().Message(), c.text);
    }
    EXPECT_EQ(Is(got.error(), ErrChecksum), c.checksum);
    // The staging folder is removed on every failure, not only on unpack errors.
    EXPECT_FALSE(FileExists(plan->EngineDir + ".tmp"));
    EXPECT_FALSE(in->Installed(*plan));
    // A downloaded archive that could not be unpacked is not kept either.
    EXPECT_FALSE(FileExists(data_ + "/engine/.downloads/" + cpu_asset));
  }
}

// A cancel during a slow model download comes back wrapped, keeps the
// ".part" file, and the next install resumes it with a Range request while
// the model file that was already verified is not fetched again; a staging
// folder left by a broken unpack is replaced.
TEST_F(InstallerTest, AnInterruptedInstallIsResumed) {
  const Model& mid = M("mid");
  const std::string mdir = data_ + "/models/mid";
  ASSERT_TRUE(MakeDirs(mdir));
  // The model's first file is already in place and correct, and a stale staging folder with
  // contents is left over from an earlier install.
  ASSERT_TRUE(WriteFile(mdir + "/mid.gguf", bodies_[mid.GGUF.SHA256], 0600));
  ASSERT_TRUE(MakeDirs(data_ + "/engine/b7-linux-amd64-vulkan.tmp/junk"));
  // The projector arrives in 100-byte pieces with pauses between them, so the cancel lands partway
  // through that download.
  srv_->Put(ModelPath(mid, mid.MMProj), bodies_[mid.MMProj.SHA256],
            {.ThrottleBytes = 100, .ThrottlePause = std::chrono::milliseconds(100)});

  auto in = Make(data_);
  auto plan = in->Plan({}, testfix::Machine());
  ASSERT_TRUE(plan);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto got = in->Install(
      ctx,
      [&, c = cancel](const Progress& p) {
        // Cancels on the first report with bytes received for the projector, so the ".part" file
        // is guaranteed to have content.
        if (p.File == "mmproj.gguf" && p.Done > 0) c();
      },
      *plan);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
  EXPECT_THAT(got.error().Message(), testing::StartsWith("install model: "));
  ASSERT_TRUE(FileExists(mdir + "/mmproj.gguf.part"));
  // The engine phase ran before the cancel and replaced the stale staging folder.
  EXPECT_FALSE(FileExists(data_ + "/engine/b7-linux-amd64-vulkan.tmp"));
  // The model file that was already verified was never requested.
  EXPECT_THAT(srv_->Requests(ModelPath(mid, mid.GGUF)), IsEmpty());

  srv_->Put(ModelPath(mid, mid.MMProj), bodies_[mid.MMProj.SHA256]);
  srv_->ClearLog();
  got = in->Install(Context::Background(), nullptr, *plan);
  ASSERT_TRUE(got) << got.error().Message();
  auto reqs = srv_->Requests();
  // The engine is now installed and the first model file verified, so the only request left is the
  // projector's.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, ModelPath(mid, mid.MMProj));
  // The Range header starts past zero, so the download continues from the kept ".part" file
  // instead of starting over.
  EXPECT_THAT(reqs[0].Headers.Get("Range"), MatchesRegex("bytes=[1-9][0-9]*-"));
  EXPECT_EQ(*ReadFile(got->MMProj), bodies_[mid.MMProj.SHA256]);
}

TEST_F(InstallerTest, TwoInstallsInOneProcessFollowEachOther) {
  auto in = Make(data_);
  auto plan = in->Plan({.Model = "small", .Engine = "cpu"}, testfix::Machine());
  ASSERT_TRUE(plan);
  // The first install holds its lock while a slow file arrives.
  const Model& small = M("small");
  // The slow projector keeps the first install running long enough for the second install to start
  // beside it.
  srv_->Put(ModelPath(small, small.MMProj), bodies_[small.MMProj.SHA256],
            {.ThrottleBytes = 100, .ThrottlePause = std::chrono::milliseconds(5)});
  std::promise<void> started;
  auto first = std::async(std::launch::async, [&] {
    bool told = false;
    return in->Install(
        Context::Background(),
        [&](const Progress&) {
          // told makes sure set_value runs only once, because a std::promise throws on a second
          // set.
          if (!told) started.set_value();
          told = true;
        },
        *plan);
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // This install waits on mu_ until the first one ends, then finds everything installed and sends
  // nothing.
  auto second = in->Install(Context::Background(), nullptr, *plan);
  auto one = first.get();
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, *one);
  // The three requests all belong to the first install.
  EXPECT_EQ(srv_->Requests().size(), 3u);  // one archive, two model files
}

// Another process's install holds the data folder's lock: an install that
// has something to fetch fails at once without a request; one that finds
// everything installed does not need the lock.
TEST_F(InstallerTest, AnotherProcessesInstallIsRefusedAtOnce) {
  auto in = Make(data_);
  auto plan = in->Plan({.Model = "small", .Engine = "cpu"}, testfix::Machine());
  ASSERT_TRUE(plan);
  {
    // A second open file of the lock is what another process would hold.
    auto held = internal::LockInstall(data_ + "/engine");
    ASSERT_TRUE(held);
    auto got = in->Install(Context::Background(), nullptr, *plan);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrInstallBusy));
    // The busy error appends the data folder in parentheses to the sentinel's text.
    EXPECT_EQ(got.error().Message(), ErrInstallBusy.Message() + " (" + data_ + ")");
    EXPECT_THAT(srv_->Requests(), IsEmpty());
  }
  // The held descriptor closed when its scope ended, which released the lock.
  ASSERT_TRUE(in->Install(Context::Background(), nullptr, *plan));
  auto held = internal::LockInstall(data_ + "/engine");
  ASSERT_TRUE(held);
  // With the lock held elsewhere, an install that finds everything already installed still
  // succeeds.
  EXPECT_TRUE(in->Install(Context::Background(), nullptr, *plan));
}

TEST_F(InstallerTest, OwnProgramAndFilesAreUsedAsTheyAre) {
  // These files must really exist, because Installed checks that the custom paths are present.
  ASSERT_TRUE(WriteFile(work_.Join("llama"), "x", 0755));
  ASSERT_TRUE(WriteFile(work_.Join("m.gguf"), "m", 0600));
  ASSERT_TRUE(WriteFile(work_.Join("p.gguf"), "p", 0600));
  auto in = Make(data_);
  config::Bundled own{.Model = "custom",
                      .CustomGGUF = work_.Join("m.gguf"),
                      .CustomMMProj = work_.Join("p.gguf"),
                      .Engine = "path",
                      .EnginePath = work_.Join("llama")};
  auto plan = in->Plan(own, testfix::Machine());
  ASSERT_TRUE(plan);
  // With custom paths the result carries no engine tag or variant, and the model id is "custom".
  const Installed want{.Binary = work_.Join("llama"),
                       .GGUF = work_.Join("m.gguf"),
                       .MMProj = work_.Join("p.gguf"),
                       .ModelID = "custom"};
  EXPECT_EQ(in->Installed(*plan), want);
  EXPECT_EQ(in->DownloadSize(*plan), 0);
  EXPECT_EQ(in->Install(Context::Background(), nullptr, *plan), want);
  EXPECT_THAT(srv_->Requests(), IsEmpty());

  // Own program with a catalogue model: only the model is fetched.
  own.Model = "small";
  plan = in->Plan(own, testfix::Machine());
  ASSERT_TRUE(plan);
  EXPECT_EQ(in->DownloadSize(*plan), M("small").TotalSize());
  ASSERT_TRUE(in->Install(Context::Background(), nullptr, *plan));
  // Only the model's two files are requested, since the own program is used as it is.
  EXPECT_EQ(srv_->Requests().size(), 2u);

  own.EnginePath = work_.Join("missing");
  // Plan accepts the missing program without checking it. Install fails only at the end, when the
  // result does not pass the installed check.
  plan = in->Plan(own, testfix::Machine());
  ASSERT_TRUE(plan);
  auto got = in->Install(Context::Background(), nullptr, *plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "installation finished but the files are not usable (check ai.bundled.engine_path / "
            "custom_gguf / custom_mmproj)");
}

TEST_F(InstallerTest, SourcesComeFromTheEnvironment) {
  {
    // Both trailing slashes are removed, not just one.
    testutil::ScopedEnv mirror("QOR_ENGINE_MIRROR", "http://mirror.test/a//");
    testutil::ScopedEnv hub("HF_ENDPOINT", "http://hub.test/");
    auto in = NewInstaller({.Data = data_}, cat_);
    EXPECT_EQ(in->EngineBaseURL, "http://mirror.test/a");
    EXPECT_EQ(in->HFBaseURL, "http://hub.test");
    EXPECT_EQ(in->Retries, 3);
  }
  // Empty variables count as unset: the engine URL comes from the catalogue and the hub URL falls
  // back to the public endpoint.
  testutil::ScopedEnv mirror("QOR_ENGINE_MIRROR", "");
  testutil::ScopedEnv hub("HF_ENDPOINT", "");
  auto in = NewInstaller({.Data = data_}, cat_);
  EXPECT_EQ(in->EngineBaseURL, cat_.EngineBaseURL);
  EXPECT_EQ(in->HFBaseURL, "https://huggingface.co");
}

}  // namespace
}  // namespace qor::engine
