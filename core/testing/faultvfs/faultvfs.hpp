// A file layer for tests under SQLite's default one: a small disk whose free
// space runs out, and a device whose writes fail, so that the store's answers
// to a full disk or an I/O error are tested against SQLite's own handling of
// them rather than against a fake store.
//
// Only the files of a database count (the main file, its rollback journal and
// its write-ahead log), as on a data folder's own file system: temporary files
// and the shared-memory index are SQLite's business elsewhere.
//
// Threads: every member may be called from any thread; SQLite calls the layer
// from the threads of its connections.
#pragma once

#include <cstdint>

namespace qor::faultvfs {

class Disk {
 public:
  // Puts the layer in front of SQLite's default file layer and makes it the
  // default, once per process; connections opened before keep theirs. The
  // disk starts without a limit.
  static Disk& Install();

  // From now on the database files may grow by bytes in all; a write that
  // would grow one past that fails as on a full disk (SQLITE_FULL, which the
  // real layer gives for ENOSPC), and what a file gives up by shrinking or
  // being deleted is free again.
  void SetFree(int64_t bytes);
  // No limit (the start).
  void Unlimited();
  // The bytes still free; -1 without a limit.
  int64_t Free() const;

  // The next n writes to database files fail with SQLITE_IOERR_WRITE, as on
  // a failing device; those after succeed again.
  void FailWrites(int n);

  // Writes refused so far, by either kind of failure.
  int64_t Refused() const;

  // Writes to a main database file made on the calling thread so far: in
  // write-ahead log mode only a checkpoint writes there.
  static int64_t MainFileWritesHere();

 private:
  Disk() = default;
};

}  // namespace qor::faultvfs
