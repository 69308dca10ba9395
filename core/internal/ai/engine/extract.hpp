// Unpacking of the llama.cpp archives, as a cautious unpacker: gzip-compressed
// tar and zip only; every member lands below the target folder; symbolic
// links (tar only) may point only inside it; only plain files, folders and
// symbolic links are accepted; at most 20000 members and 4 GiB of declared
// file content. Members are streamed to their files.
//
// Every member is written below the real path of the target folder: the
// folder that will hold it is resolved before each write and the member is
// opened without following a link, so a chain of links whose every step
// looks harmless on paper cannot carry a write outside.
//
// libarchive is loaded by the first Extract. Nothing here deletes what was
// already unpacked when a later member fails. Any thread may call these;
// two calls must not unpack into one folder at once.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace qor::engine {

// Unpacks archive into target (made with its parents, mode 0700), by the
// archive's name in lower case: ".tar.gz" or ".tgz" is gzip-compressed tar,
// ".zip" is zip. Errors: "unsupported archive type: <base name>" (after
// target was made), "archive has too many entries", "archive is too large
// when unpacked", "unsafe path %q in archive", "absolute link target %q in
// archive", "link target %q escapes the extraction directory",
// "unsupported entry %q (type %c) in archive" (tar), "unsupported entry %q
// (mode %v) in archive" (zip), the reader's and the file system's errors
// as they are, or the library's load failure.
Status Extract(const std::string& archive, const std::string& target);

// The llama-server program ("llama-server" or "llama-server.exe", anything
// but a folder) nearest to root: the fewest folder levels below it, and of
// equal depths the first in a walk in byte order of names. Errors: a
// folder that cannot be read, or "no llama-server binary found in <root>".
Result<std::string> FindBinary(const std::string& root);

namespace internal {

// Moves the entries of unpacked into dest under their own names (a file of
// the same name is replaced), after descending through every level that
// holds nothing but one folder; then deletes unpacked with what is left.
// A link checked where it was unpacked may lead elsewhere once moved (up
// the levels stripped), so every moved link is checked again against the
// real path of root, the folder everything must stay in:
// "link target %q escapes the extraction directory". The first failure is
// returned as is.
Status MergeInto(const std::string& unpacked, const std::string& dest, const std::string& root);

// root joined with the member name cleaned lexically ("." gives root).
// "unsafe path %q in archive" for a name that begins with "/" or "\", or
// that leaves root once cleaned.
Result<std::string> SafeJoin(const std::string& root, const std::string& name);

// Whether a symbolic link at link_path with this target stays inside root,
// lexically: "absolute link target %q in archive" for a target beginning
// with "/" or "\", "link target %q escapes the extraction directory" for
// one that leads out.
Status CheckLinkTarget(const std::string& root, const std::string& link_path,
                       const std::string& target);

}  // namespace internal

}  // namespace qor::engine
