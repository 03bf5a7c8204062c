#pragma once
// A disk that fills on demand, for tests of what a full disk does to SQLite
// files: while it is full, every write of a database, WAL or journal file
// opened in this process fails as a write to a full file system does
// (SQLITE_FULL), whichever connection makes it; reads go on.

namespace zorv::dbtest {

// While an object lives, files opened by SQLite in this process (with the
// default file system) go through the filling disk, which starts with room.
// One object at a time.
class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Fills the disk (true) or frees it (false).
  void SetFull(bool full);
  // Frees the disk but for this many bytes: the write that would pass them
  // fills it (as a real disk with a little room left).
  void LeaveRoom(long long bytes);
  // The writes refused since the object was made.
  [[nodiscard]] long Refused() const;
};

}  // namespace zorv::dbtest
