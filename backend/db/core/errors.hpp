#pragma once
// Database failures, sorted into kinds. Every failure of the database layer is
// a platform::Error; its code tells the kind:
//   ErrNoRows                a "one" statement matched no row
//   ErrUniqueViolation       PostgreSQL 23505; SQLite UNIQUE / PRIMARY KEY constraint
//   ErrForeignKeyViolation   23503; SQLite FOREIGNKEY constraint
//   ErrCheckViolation        23514; SQLite CHECK constraint
//   ErrNotNullViolation      23502; SQLite NOTNULL constraint
//   ErrBusy                  lock not available, deadlock, serialization; SQLite BUSY / LOCKED
//   ErrStorageFull           53100 (disk full); SQLite FULL
//   ErrUnreachable           PostgreSQL refused or lost the connection (class 08, 53300 too many
//                            connections, 57P01-57P03 shut down or starting), or did not answer
//   ErrDamaged               SQLite CORRUPT / NOTADB: the file is damaged
//   ErrReadOnly              SQLite READONLY_* (DIRECTORY, CANTINIT, ...): the file or its folder
//                            may not be written
//   platform::ErrCanceled / platform::ErrDeadlineExceeded   the context ended the statement
//   ErrDatabase              anything else (syntax, scan, ...)
// Kinds come from SQLSTATE codes and SQLite's extended result codes, never
// from message text. The engine's own message is the error's message.

#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"

namespace zorv::db {

inline const platform::ErrorCode ErrNoRows{"no rows in result set", "NoRows"};
inline const platform::ErrorCode ErrUniqueViolation{"unique constraint violated", "UniqueViolation"};
inline const platform::ErrorCode ErrForeignKeyViolation{"foreign key constraint violated", "ForeignKeyViolation"};
inline const platform::ErrorCode ErrCheckViolation{"check constraint violated", "CheckViolation"};
inline const platform::ErrorCode ErrNotNullViolation{"not-null constraint violated", "NotNullViolation"};
// Shared with the HTTP layer, which answers them 503, 507 and 503.
inline const platform::ErrorCode& ErrBusy = platform::ErrBusy;
inline const platform::ErrorCode& ErrStorageFull = platform::ErrStorageFull;
inline const platform::ErrorCode& ErrUnreachable = platform::ErrDatabaseUnreachable;
inline const platform::ErrorCode& ErrDamaged = platform::ErrDatabaseDamaged;
inline const platform::ErrorCode& ErrReadOnly = platform::ErrDatabaseReadOnly;
inline const platform::ErrorCode ErrDatabase{"database error", "DatabaseError"};

enum class ErrorKind {
  NoRows,
  Unique,
  ForeignKey,
  Check,
  NotNull,
  Busy,
  Full,
  Cancelled,
  Unreachable,
  Damaged,
  ReadOnly,
  Other
};

// What the engine said, kept as the payload of engine failures.
struct EngineFailure {
  ErrorKind kind = ErrorKind::Other;
  std::string sqlstate;    // PostgreSQL, e.g. "23505"; empty on SQLite
  int sqlite_code = 0;     // SQLite extended result code; 0 on PostgreSQL
  std::string constraint;  // PostgreSQL constraint name when the server names one
};

// The kind of any error (Other for errors that are not database failures).
ErrorKind KindOf(const platform::Error& e);
inline bool IsNoRows(const platform::Error& e) { return e.Is(ErrNoRows); }
inline bool IsUniqueViolation(const platform::Error& e) { return e.Is(ErrUniqueViolation); }
// The database itself failed the work (it could not be reached, was busy or
// full, or failed otherwise), as against a row it did not find or a
// constraint the work broke: the failure says nothing about the data.
inline bool IsDatabaseFailure(const platform::Error& e) {
  return e.Is(ErrDatabase) || e.Is(ErrUnreachable) || e.Is(ErrBusy) || e.Is(ErrStorageFull) || e.Is(ErrDamaged) ||
         e.Is(ErrReadOnly) || e.Is(platform::ErrCommitUnconfirmed);
}

ErrorKind KindFromSQLState(std::string_view sqlstate);
ErrorKind KindFromSQLiteCode(int extended_code);

// The error for a failure of the given kind with the engine's message.
// Cancelled needs `deadline` to tell a deadline from a cancellation.
platform::Error MakeEngineError(EngineFailure info, std::string message, bool deadline = false);

}  // namespace zorv::db
