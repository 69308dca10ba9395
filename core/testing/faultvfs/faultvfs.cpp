/*
 * Wraps SQLite's default file layer. Each file opened through it is a File header followed, at
 * kRealOffset, by the real layer's file, and every method forwards to that real file. Write and
 * Truncate on database files (main, rollback journal, write-ahead log) consult shared counters
 * under mu. A pending fail_writes refuses the write outright. When free_bytes is not -1, it is
 * charged the bytes a file grows and credited what it shrinks, and Delete credits a deleted file's
 * size. Install builds and registers the layer once, and Disk's members read and set the counters.
 */
#include "testing/faultvfs/faultvfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <mutex>

namespace qor::faultvfs {

namespace {

// Guarded by mu:
std::mutex mu;
// Either -1 or at least 0, since SetFree clamps negatives to 0.
int64_t free_bytes = -1;  // -1: no limit
// Writes still to be refused; each refusal takes one off.
int fail_writes = 0;
// Counts both injected failures and full-disk refusals.
int64_t refused = 0;

// Per thread, so it needs no lock. It counts every write attempt to a main file, including ones
// then refused.
thread_local int64_t main_writes_here = 0;

sqlite3_vfs* real_vfs = nullptr;
// SQLite keeps a pointer to this after registration, so it has static storage for the process's
// life.
sqlite3_vfs vfs;

// One open file: its own header, then the real layer's file.
struct File {
  // The first member, so the sqlite3_file* SQLite passes and the File* share one address; SQLite
  // reads pMethods from here.
  sqlite3_file base;
  bool counted;  // a database file, whose growth takes disk space
  bool main;     // the main database file
};
// Rounds sizeof(File) up to a multiple of max_align_t's alignment so the real file starts aligned.
// For example, a 17-byte header with 16-byte alignment gives 32.
constexpr size_t kRealOffset = (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                               alignof(std::max_align_t);

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset); }
File* Own(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// A failed size query counts as 0, so growth is then measured from an empty file.
int64_t SizeOf(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return 0;
  return size;
}

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, amt, off);
}

// The main-file count is taken before either check, so refused writes are counted too.
int Write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  sqlite3_file* real = Real(f);
  if (Own(f)->main) ++main_writes_here;
  if (Own(f)->counted) {
    std::lock_guard g(mu);
    // The injected failure is checked before space and applies with or without a limit.
    if (fail_writes > 0) {
      --fail_writes;
      ++refused;
      return SQLITE_IOERR_WRITE;
    }
    if (free_bytes >= 0) {
      // Growth is how far the write reaches past the current end. For example, a 1024-byte write
      // at offset 4096 on a 4096-byte file grows it by 1024. An overwrite inside the file gives
      // zero or less and costs nothing. A write too large is refused whole.
      int64_t growth = off + amt - SizeOf(real);
      if (growth > free_bytes) {
        ++refused;
        return SQLITE_FULL;
      }
      // Only positive growth is charged.
      if (growth > 0) free_bytes -= growth;
    }
  }
  return real->pMethods->xWrite(real, buf, amt, off);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* real = Real(f);
  if (Own(f)->counted) {
    std::lock_guard g(mu);
    if (free_bytes >= 0) {
      // Growth may be negative here: truncating 8192 bytes to 4096 gives -4096, which adds 4096
      // back to free_bytes.
      int64_t growth = size - SizeOf(real);
      if (growth > free_bytes) {
        ++refused;
        return SQLITE_FULL;
      }
      free_bytes -= growth;  // a shrink gives the space back
    }
  }
  return real->pMethods->xTruncate(real, size);
}

int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, amt, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), off, p); }

const sqlite3_io_methods methods = {
    3,     Close, Read,       Write,      Truncate, Sync,       FileSize, Lock,  Unlock, CheckReservedLock,
    FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch,
};

// The real file is opened in the space after the header. Its pMethods is cleared first so that a
// failed real open can be recognised afterwards.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_file* real = Real(f);
  real->pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, real, flags, out_flags);
  Own(f)->counted = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  Own(f)->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // The layer's methods only over a real file: SQLite closes a file whose
  // open failed only when it has methods.
  f->pMethods = real->pMethods != nullptr ? &methods : nullptr;
  return rc;
}

// The size is read before deleting, while the file still exists. It is credited only if the file
// existed and the real delete succeeded.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  struct stat st{};
  bool had = ::stat(name, &st) == 0;
  int rc = real_vfs->xDelete(real_vfs, name, sync_dir);
  if (rc == SQLITE_OK && had) {
    std::lock_guard g(mu);
    if (free_bytes >= 0) free_bytes += st.st_size;
  }
  return rc;
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
int Randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

}  // namespace

// A function-local static is initialised once, even when several threads call at the same time.
Disk& Disk::Install() {
  static Disk* disk = [] {
    // A null name finds the current default layer. It is taken before registering, so the layer
    // wraps whatever was default.
    real_vfs = sqlite3_vfs_find(nullptr);
    vfs = sqlite3_vfs{};
    // Version 2 is the lowest that has xCurrentTimeInt64; the version 3 system-call members are
    // left unset.
    vfs.iVersion = 2;
    // SQLite allocates this much per open file: the header plus the real layer's file.
    vfs.szOsFile = static_cast<int>(kRealOffset) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = "qor-faultvfs";
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = real_vfs->xDlOpen;
    vfs.xDlError = real_vfs->xDlError;
    vfs.xDlSym = real_vfs->xDlSym;
    vfs.xDlClose = real_vfs->xDlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The second argument, 1, makes this layer the default for connections opened from now on.
    sqlite3_vfs_register(&vfs, 1);
    // Allocated once and never freed, so the returned reference stays valid until the process
    // ends.
    return new Disk();
  }();
  return *disk;
}

void Disk::SetFree(int64_t bytes) {
  std::lock_guard g(mu);
  // A negative amount means no room at all.
  free_bytes = bytes < 0 ? 0 : bytes;
}

void Disk::Unlimited() {
  std::lock_guard g(mu);
  free_bytes = -1;
}

int64_t Disk::Free() const {
  std::lock_guard g(mu);
  return free_bytes;
}

void Disk::FailWrites(int n) {
  std::lock_guard g(mu);
  fail_writes = n;
}

// Reads the calling thread's own counter, so it takes no lock.
int64_t Disk::MainFileWritesHere() { return main_writes_here; }

int64_t Disk::Refused() const {
  std::lock_guard g(mu);
  return refused;
}

}  // namespace qor::faultvfs
