// The run-time loading of libarchive: our declarations against its own
// headers, what a library that cannot be loaded turns into, and that the
// first Extract is what loads it.
#include "internal/ai/engine/libarchive_api.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include "internal/ai/engine/extract.hpp"
#include "internal/gio/same_abi_test.hpp"
#include "testing/archive_builder/archive_builder.hpp"
#include "testing/temp_dir.hpp"

QOR_THEIRS(qor::engine::libarchive::Archive, struct archive);
QOR_THEIRS(qor::engine::libarchive::Entry, struct archive_entry);

namespace qor::engine::libarchive {
namespace {

// A wrong parameter or result here would pass the wrong bits without any
// error at run time, so it fails the build instead.
QOR_SAME_CALL(Api, read_new, archive_read_new);
QOR_SAME_CALL(Api, read_support_filter_gzip, archive_read_support_filter_gzip);
QOR_SAME_CALL(Api, read_support_format_tar, archive_read_support_format_tar);
QOR_SAME_CALL(Api, read_support_format_zip_seekable, archive_read_support_format_zip_seekable);
QOR_SAME_CALL(Api, read_open_fd, archive_read_open_fd);
QOR_SAME_CALL(Api, read_next_header, archive_read_next_header);
QOR_SAME_CALL(Api, read_data, archive_read_data);
QOR_SAME_CALL(Api, read_free, archive_read_free);
QOR_SAME_CALL(Api, error_string, archive_error_string);
QOR_SAME_CALL(Api, entry_pathname, archive_entry_pathname);
QOR_SAME_CALL(Api, entry_symlink, archive_entry_symlink);
QOR_SAME_CALL(Api, entry_hardlink, archive_entry_hardlink);
QOR_SAME_CALL(Api, entry_filetype, archive_entry_filetype);
QOR_SAME_CALL(Api, entry_mode, archive_entry_mode);
QOR_SAME_CALL(Api, entry_size, archive_entry_size);
QOR_SAME_CALL(Api, entry_size_is_set, archive_entry_size_is_set);

static_assert(kEof == ARCHIVE_EOF && kOk == ARCHIVE_OK && kRetry == ARCHIVE_RETRY);
static_assert(kWarn == ARCHIVE_WARN && kFailed == ARCHIVE_FAILED && kFatal == ARCHIVE_FATAL);
static_assert(kTypeMask == AE_IFMT && kRegular == AE_IFREG && kSymlink == AE_IFLNK);
static_assert(kSocket == AE_IFSOCK && kCharDevice == AE_IFCHR && kBlockDevice == AE_IFBLK);
static_assert(kDir == AE_IFDIR && kFifo == AE_IFIFO);
static_assert(ARCHIVE_VERSION_NUMBER / 1000000 == 3, "kSoname names libarchive.so.13");

bool ArchiveLoaded() {
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_NOLOAD);
  if (lib != nullptr) ::dlclose(lib);
  return lib != nullptr;
}

TEST(LibarchiveApi, TheLibraryIsLoadedByTheFirstExtract) {
  // In a process of its own, where no earlier test has loaded it.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        if (ArchiveLoaded()) std::_Exit(2);
        testutil::TempDir dir("qor-libarchive");
        if (!testutil::WriteTarGz(dir.Join("a.tar.gz"), {{.Name = "f", .Content = "x"}})) {
          std::_Exit(3);
        }
        if (ArchiveLoaded()) std::_Exit(4);
        if (!Extract(dir.Join("a.tar.gz"), dir.Join("out"))) std::_Exit(5);
        std::_Exit(ArchiveLoaded() ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LibarchiveApi, ALibraryThatCannotBeLoadedIsNamedInTheError) {
  auto missing = Open("libqor-no-such-archive.so.13");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith(
                  "cannot load libarchive (package libarchive13): libqor-no-such-archive.so.13"));

  // A library of another kind lacks the calls: the first missing one is named.
  auto wrong = Open("libm.so.6");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Message(), ::testing::HasSubstr("archive_read_new"));

  auto loaded = Load();
  ASSERT_TRUE(loaded.has_value()) << ErrText(loaded);
  EXPECT_EQ(*loaded, *Load());
}

}  // namespace
}  // namespace qor::engine::libarchive
