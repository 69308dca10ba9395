// Builds gzip-compressed tar and zip archives for tests, byte by byte, so a
// test can make what a friendly writer never would: members of any tar
// type letter, links that point anywhere, modes of any kind, and headers
// that declare another size than the bytes that follow.
//
//   WriteTarGz(dir.Join("a.tar.gz"), {{.Name = "bin/llama-server", .Mode = 0755},
//                                     {.Name = "lib", .Type = Kind::kSymlink, .Link = "bin"}});
//
// Written with zlib only: libarchive, which the code under test loads on
// first use, stays out of the test process until that code loads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace qor::testutil {

enum class Kind { kFile, kDir, kSymlink, kHardlink, kCharDevice, kBlockDevice, kFifo };

struct Member {
  std::string Name;  // written as given (no slash added to folders)
  Kind Type = Kind::kFile;
  std::string Content;   // a file's bytes
  unsigned Mode = 0644;  // permission bits (and set-id bits) only
  std::string Link;      // target of a symbolic or hard link
  // The size the headers declare; absent = the content's size. Any other
  // value is a header that lies: the stream still holds exactly Content
  // (in tar, a larger size makes the archive end inside the member).
  std::optional<uint64_t> DeclaredSize;
  // tar only: this type letter instead of the kind's ('\0' is the legacy
  // regular file, 'L' a GNU long-name record, ...).
  std::optional<char> TarType;
};

// A ustar archive, gzip-compressed. Names and link targets longer than
// the header's fields go into a PAX extended header before the member.
Status WriteTarGz(const std::string& path, const std::vector<Member>& members);

// A zip archive made on Unix: modes in the external attributes, names
// flagged as UTF-8, files deflated unless Stored, and a central directory
// in member order. Symbolic links store their target as content, the way
// zip does.
Status WriteZip(const std::string& path, const std::vector<Member>& members, bool stored = false);

}  // namespace qor::testutil
