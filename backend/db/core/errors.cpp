/*
 * Sorts engine failures into ErrorKind and carries them as platform errors. A SQLSTATE or SQLite
 * result code becomes a kind, MakeEngineError picks the matching error code and attaches the
 * engine's details as payload, and KindOf later reads the kind back from that code. Codes not
 * recognised end as Other, which travels as ErrDatabase. A new kind must be added to both KindOf
 * and MakeEngineError, or it comes back as Other.
 */
#include "db/core/errors.hpp"

#include <sqlite3.h>

namespace zorv::db {

ErrorKind KindOf(const platform::Error& e) {
  if (e.Is(ErrNoRows)) return ErrorKind::NoRows;
  if (e.Is(ErrUniqueViolation)) return ErrorKind::Unique;
  if (e.Is(ErrForeignKeyViolation)) return ErrorKind::ForeignKey;
  if (e.Is(ErrCheckViolation)) return ErrorKind::Check;
  if (e.Is(ErrNotNullViolation)) return ErrorKind::NotNull;
  if (e.Is(ErrBusy)) return ErrorKind::Busy;
  if (e.Is(ErrStorageFull)) return ErrorKind::Full;
  if (e.Is(ErrUnreachable)) return ErrorKind::Unreachable;
  if (e.Is(ErrDamaged)) return ErrorKind::Damaged;
  if (e.Is(ErrReadOnly)) return ErrorKind::ReadOnly;
  // Both endings fold into one kind; a caller that must tell a deadline from a cancellation has to
  // test the error code itself.
  if (e.Is(platform::ErrCanceled) || e.Is(platform::ErrDeadlineExceeded)) return ErrorKind::Cancelled;
  return ErrorKind::Other;
}

ErrorKind KindFromSQLState(std::string_view s) {
  if (s == "23505") return ErrorKind::Unique;
  if (s == "23503") return ErrorKind::ForeignKey;
  if (s == "23514") return ErrorKind::Check;
  if (s == "23502") return ErrorKind::NotNull;
  // Running the transaction again may succeed after any of these three.
  if (s == "55P03" || s == "40P01" || s == "40001") return ErrorKind::Busy;
  if (s == "57014") return ErrorKind::Cancelled;  // query_canceled
  if (s == "53100") return ErrorKind::Full;       // disk_full
  // connection_exception, too_many_connections, admin_shutdown, crash_shutdown, cannot_connect_now
  if (s.starts_with("08") || s == "53300" || s == "57P01" || s == "57P02" || s == "57P03") {
    return ErrorKind::Unreachable;
  }
  // There is no fallback by class: another class 23 code, such as 23P01, lands here.
  return ErrorKind::Other;
}

ErrorKind KindFromSQLiteCode(int code) {
  // Constraint failures share one primary code, so they must be told apart by the whole extended
  // code before it is masked.
  switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ErrorKind::Unique;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return ErrorKind::ForeignKey;
    case SQLITE_CONSTRAINT_CHECK:
      return ErrorKind::Check;
    case SQLITE_CONSTRAINT_NOTNULL:
      return ErrorKind::NotNull;
    case SQLITE_INTERRUPT:
      return ErrorKind::Cancelled;
    default:
      break;
  }
  // The low byte holds the primary code, so extended variants match as well: SQLITE_BUSY_SNAPSHOT
  // is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ErrorKind::Busy;
  if (primary == SQLITE_FULL) return ErrorKind::Full;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return ErrorKind::Damaged;
  // The file or its folder may not be written (SQLITE_READONLY_DIRECTORY,
  // _CANTINIT, ...); a plain SQLITE_READONLY is also what a write inside a
  // read-only transaction meets, so it says nothing about the file.
  if (primary == SQLITE_READONLY && code != SQLITE_READONLY) return ErrorKind::ReadOnly;
  return ErrorKind::Other;
}

platform::Error MakeEngineError(EngineFailure info, std::string message, bool deadline) {
  // Stays in force for ErrorKind::Other, whose case changes nothing.
  const platform::ErrorCode* code = &ErrDatabase;
  switch (info.kind) {
    case ErrorKind::NoRows:
      code = &ErrNoRows;
      break;
    case ErrorKind::Unique:
      code = &ErrUniqueViolation;
      break;
    case ErrorKind::ForeignKey:
      code = &ErrForeignKeyViolation;
      break;
    case ErrorKind::Check:
      code = &ErrCheckViolation;
      break;
    case ErrorKind::NotNull:
      code = &ErrNotNullViolation;
      break;
    case ErrorKind::Busy:
      code = &ErrBusy;
      break;
    case ErrorKind::Full:
      code = &ErrStorageFull;
      break;
    case ErrorKind::Unreachable:
      code = &ErrUnreachable;
      break;
    case ErrorKind::Damaged:
      code = &ErrDamaged;
      break;
    case ErrorKind::ReadOnly:
      code = &ErrReadOnly;
      break;
    case ErrorKind::Cancelled:
      code = deadline ? &platform::ErrDeadlineExceeded : &platform::ErrCanceled;
      break;
    case ErrorKind::Other:
      break;
  }
  // info is moved only here, after the switch has read its kind.
  return platform::Error(*code, std::move(message)).WithPayload(std::move(info));
}

}  // namespace zorv::db
