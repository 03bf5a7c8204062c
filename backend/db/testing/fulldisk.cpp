/*
 * Puts a thin SQLite file system in front of the default one and makes writes fail with
 * SQLITE_FULL on demand. Constructing a FullDisk registers it as the default, so a file opened
 * after that gets a header whose method table points here, followed by the real file's own object.
 * Calls are forwarded to that real file, and only Write first consults the shared state. That
 * state is global to the process and atomic, because connections on several threads may write
 * while a test changes it.
 */
#include "db/testing/fulldisk.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>

namespace zorv::dbtest {
namespace {

// Stays set once a write overruns the room, until SetFull(false), LeaveRoom or the start or end of
// a FullDisk clears it.
std::atomic<bool> full{false};
std::atomic<long> refused{0};
std::atomic<long long> room{-1};  // bytes that may still be written before the disk is full; -1: no limit
// Looked up once and then kept. Another lookup while the filling disk is the default would find
// the filling disk itself, and forwarding would never end.
sqlite3_vfs* real = nullptr;  // the file system underneath

// A file of the filling disk: the real file follows this header in the
// same allocation.
struct File {
  // Must stay the first member: SQLite only knows the address of this base, and Of casts it back
  // to the whole File.
  sqlite3_file base;
  sqlite3_io_methods methods;  // the real file's, with writes checked first
  // The address just past this header, inside the allocation because szOsFile asks SQLite for both
  // sizes together.
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* RealMethods(sqlite3_file* f) { return Of(f)->Real()->pMethods; }

int Close(sqlite3_file* f) { return RealMethods(f)->xClose(Of(f)->Real()); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return RealMethods(f)->xRead(Of(f)->Real(), buf, n, off);
}
// Room is charged by bytes written, not by file growth, so overwriting a page costs as much as
// appending one. After LeaveRoom(100), a write of 60 leaves 40. The next write of 60 does not fit,
// so it sets full and is refused whole, and a later write of 10 is refused as well although 40 is
// still recorded. A write that exactly uses up the room goes through.
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  long long left = room.load();
  while (!full.load() && left >= 0) {
    if (left < n) {
      full = true;
    } else if (room.compare_exchange_weak(left, left - n)) {
      break;
    }
  }
  // Reached with full set by this write, by another thread or by SetFull, so each refused write is
  // counted once here.
  if (full.load()) {
    refused.fetch_add(1);
    return SQLITE_FULL;
  }
  return RealMethods(f)->xWrite(Of(f)->Real(), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return RealMethods(f)->xTruncate(Of(f)->Real(), size); }
int Sync(sqlite3_file* f, int flags) { return RealMethods(f)->xSync(Of(f)->Real(), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealMethods(f)->xFileSize(Of(f)->Real(), size); }
int Lock(sqlite3_file* f, int level) { return RealMethods(f)->xLock(Of(f)->Real(), level); }
int Unlock(sqlite3_file* f, int level) { return RealMethods(f)->xUnlock(Of(f)->Real(), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return RealMethods(f)->xCheckReservedLock(Of(f)->Real(), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return RealMethods(f)->xFileControl(Of(f)->Real(), op, arg); }
int SectorSize(sqlite3_file* f) { return RealMethods(f)->xSectorSize(Of(f)->Real()); }
int DeviceCharacteristics(sqlite3_file* f) { return RealMethods(f)->xDeviceCharacteristics(Of(f)->Real()); }
// Shared memory, which holds the WAL index, does not pass through Write, so it neither uses up
// room nor is refused.
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return RealMethods(f)->xShmMap(Of(f)->Real(), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return RealMethods(f)->xShmLock(Of(f)->Real(), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { RealMethods(f)->xShmBarrier(Of(f)->Real()); }
int ShmUnmap(sqlite3_file* f, int del) { return RealMethods(f)->xShmUnmap(Of(f)->Real(), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return RealMethods(f)->xFetch(Of(f)->Real(), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return RealMethods(f)->xUnfetch(Of(f)->Real(), off, p); }

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = Of(f);
  // SQLite calls xClose after a failed open if pMethods is set, so it must be null until there is
  // a real file to close.
  file->base.pMethods = nullptr;
  // The real file system gets itself as the first argument, not the wrapper, since its functions
  // expect their own object.
  const int rc = real->xOpen(real, name, file->Real(), flags, out_flags);
  const sqlite3_io_methods* m = file->Real()->pMethods;
  // Without real methods there is nothing to forward to. If the real open failed but did set
  // methods, the file is still wrapped, so that SQLite's xClose reaches it.
  if (m == nullptr) return rc;
  // Only the methods of the real file's version are offered.
  file->methods = sqlite3_io_methods{m->iVersion,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     m->iVersion >= 2 ? ShmMap : nullptr,
                                     m->iVersion >= 2 ? ShmLock : nullptr,
                                     m->iVersion >= 2 ? ShmBarrier : nullptr,
                                     m->iVersion >= 2 ? ShmUnmap : nullptr,
                                     m->iVersion >= 3 ? Fetch : nullptr,
                                     m->iVersion >= 3 ? Unfetch : nullptr};
  // The table lives in the file's own allocation, because its version and optional entries depend
  // on the real file just opened.
  file->base.pMethods = &file->methods;
  return rc;
}

// Deleting works on a full disk too, and gives no room back.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return real->xDelete(real, name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return real->xAccess(real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) { return real->xFullPathname(real, name, n, out); }
void* DlOpen(sqlite3_vfs*, const char* name) { return real->xDlOpen(real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { real->xDlError(real, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return real->xDlSym(real, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { real->xDlClose(real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return real->xRandomness(real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return real->xSleep(real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return real->xCurrentTime(real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return real->xGetLastError(real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real->xCurrentTimeInt64(real, out); }

// Static, because SQLite keeps the pointer, and connections may go on using it after the FullDisk
// is gone.
sqlite3_vfs vfs{};

}  // namespace

FullDisk::FullDisk() {
  sqlite3_initialize();
  if (real == nullptr) {
    real = sqlite3_vfs_find(nullptr);
    // Version 2 is the first with xCurrentTimeInt64, which CurrentTimeInt64 forwards to.
    if (real == nullptr || real->iVersion < 2) throw std::runtime_error("no default SQLite file system");
    // Declared as version 2, so SQLite does not look at the three system call entries left null at
    // the end.
    vfs = sqlite3_vfs{2,
                      static_cast<int>(sizeof(File)) + real->szOsFile,
                      real->mxPathname,
                      nullptr,
                      "zorv-full-disk",
                      nullptr,
                      Open,
                      Delete,
                      Access,
                      FullPathname,
                      DlOpen,
                      DlError,
                      DlSym,
                      DlClose,
                      Randomness,
                      Sleep,
                      CurrentTime,
                      GetLastError,
                      CurrentTimeInt64,
                      nullptr,
                      nullptr,
                      nullptr};
  }
  // State left by an earlier object is cleared before the registration below, so new files start
  // with an unlimited disk and a count of 0.
  full = false;
  room = -1;
  refused = 0;
  sqlite3_vfs_register(&vfs, 1);
}

FullDisk::~FullDisk() {
  // Lets connections that are still open on the filling disk write again; the refused count is
  // left as it is.
  full = false;
  room = -1;
  // Connections opened meanwhile keep using it (it stays valid); new ones
  // get the real file system again.
  sqlite3_vfs_register(real, 1);
}

void FullDisk::SetFull(bool f) {
  // Drops any limit from LeaveRoom in both cases, so a disk freed later does not fill up again
  // from an old one.
  room = -1;
  full = f;
}

// With 0 the first write of one byte or more fills the disk; a negative number means no limit.
void FullDisk::LeaveRoom(long long bytes) {
  full = false;
  room = bytes;
}

long FullDisk::Refused() const { return refused.load(); }

}  // namespace zorv::dbtest
