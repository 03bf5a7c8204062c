// Books of a household: list, create, switch, rename, settings, delete and
// import from a backup document.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <set>

#include "internal/auth/service.hpp"
#include "internal/platform/core/crash_point.hpp"
#include "internal/platform/core/pause.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/values/json_scan.hpp"

namespace zorv::auth {

namespace {

inline const platform::ErrorCode ErrNotAnExport{"this file doesn't look like a Zorvane export"};
inline const platform::ErrorCode ErrImportUnavailable{"book import is not available"};
// What a restore that lost its database says (the words of the job that failed).
constexpr std::string_view kRestoreDatabaseAway =
    "The database could not be reached during the restore: nothing was restored. Try again.";
// What a restore says that found the database's write lock held (on SQLite,
// by another program) for longer than a write waits for it.
constexpr std::string_view kRestoreDatabaseBusy =
    "The database was busy during the restore: nothing was restored. Try again.";
// A restore that made the whole book but could not switch the session to it:
// the book stays. The job fails carrying the book (as its payload), and its
// words say where the book is, so that nobody restores a second copy.
inline const platform::ErrorCode ErrRestoredNotOpened{"the book was restored but could not be opened"};

// The database went away under the work: it refused or lost the connection,
// or a commit's answer never came.
bool DatabaseAway(const platform::Error& e) {
  return e.Is(platform::ErrDatabaseUnreachable) || e.Is(platform::ErrCommitUnconfirmed);
}

// The members of a backup document read before an import: its name and its
// auto-reconcile setting (absent: on). Anything else is left to the restore.
struct ExportPeek {
  std::string name;
  std::optional<bool> autoReconcileImports;
};

// Only the two members are read into values; the rest of the document (tens
// of megabytes, maybe) is walked in place.
ExportPeek PeekExport(const platform::TextSpan& document) {
  namespace json = platform::json;
  if (!json::StartsWellFormed(document)) throw platform::Error(ErrNotAnExport);
  const platform::TextSpan top = json::NextValue(document);
  if (top.Front() != '{' || !json::OnlyBlanksFrom({document.source, top.to, document.to})) {
    throw platform::Error(ErrNotAnExport);
  }
  // A member given twice: the last one counts. Each is read only when it is
  // no longer than a record may be.
  std::optional<std::string> nameText, settingsText;
  try {
    json::ForEachMember(top, [&](std::string_view key, const platform::TextSpan& value) {
      const std::string k = json::KeyText(key);
      if (k == "name") nameText = json::ReadAtMost(value, json::kRecordTextMost, k);
      if (k == "settings") settingsText = json::ReadAtMost(value, json::kRecordTextMost, k);
    });
  } catch (const platform::Error& e) {
    if (!e.Is(platform::ErrInvalidRequestBody)) throw;
    throw platform::Error(ErrNotAnExport, fmt::format("{}: {}", ErrNotAnExport.message, e.Message()));
  }
  ExportPeek p;
  if (nameText && *nameText != "null") {
    if (nameText->front() != '"') throw platform::Error(ErrNotAnExport);
    p.name = std::string(boost::json::parse(*nameText).as_string());
  }
  if (settingsText && *settingsText != "null") {
    if (settingsText->front() != '{') throw platform::Error(ErrNotAnExport);
    const boost::json::value settings = boost::json::parse(*settingsText);
    if (const auto* a = settings.as_object().if_contains("autoReconcileImports"); a && !a->is_null()) {
      if (!a->is_bool()) throw platform::Error(ErrNotAnExport);
      p.autoReconcileImports = a->as_bool();
    }
  }
  if (p.name.empty()) throw platform::Error(ErrNotAnExport);
  return p;
}

// A new book that stays hidden, as a restore's does, until `fill` has made
// everything in it: one that could not be made whole (a full disk, a bad
// document, the database gone) goes through `abandon` at once (or, when the
// database is away then too, once it is back), and one the server's end cut
// short is removed at the next start, instead of being left half made.
Book MadeWhole(Repository& repo, const platform::Context& ctx, const platform::Uuid& householdID,
               const std::string& name, const std::function<void(Book&)>& fill,
               const std::function<void(const Book&)>& abandon,
               const std::optional<Repository::RestoreJob>& job = std::nullopt) {
  Book book = repo.CreateRestoringBook(ctx, householdID, name, job);
  try {
    fill(book);
    repo.FinishRestore(ctx, book.ID);
  } catch (...) {
    abandon(book);
    throw;
  }
  return book;
}

Book Marked(Book b, const platform::Uuid& activeBookID) {
  b.IsActive = b.ID == activeBookID;
  return b;
}

}  // namespace

std::string uniqueBookName(const std::vector<std::string>& taken, const std::string& name) {
  const std::set<std::string> names(taken.begin(), taken.end());
  if (!names.contains(name)) return name;
  for (int n = 1;; ++n) {
    std::string candidate = fmt::format("{} Copy {}", name, n);
    if (!names.contains(candidate)) return candidate;
  }
}

std::vector<Book> Service::ListBooks(const platform::Context& ctx, const platform::Uuid& householdID,
                                     const platform::Uuid& activeBookID) {
  std::vector<Book> books = repo_->ListBooksForHousehold(ctx, householdID);
  for (Book& b : books) b.IsActive = b.ID == activeBookID;
  return books;
}

Book Service::CreateBook(const platform::Context& ctx, const std::string& name, const platform::Uuid& householdID,
                         const platform::Uuid& sessionID) {
  // The session chooses the book before it is shown, so that a book is not
  // left made but unchosen either.
  Book book = MadeWhole(
      *repo_, ctx, householdID, name,
      [&](const Book& b) { repo_->SetSessionActiveBook(ctx, sessionID, b.ID); },
      [&](const Book& b) { abandonBook(householdID, b.ID); });
  book.IsActive = true;
  return book;
}

void Service::SwitchBook(const platform::Context& ctx, const platform::Uuid& householdID,
                         const platform::Uuid& sessionID, const platform::Uuid& bookID) {
  repo_->GetBookForHousehold(ctx, bookID, householdID);
  repo_->SetSessionActiveBook(ctx, sessionID, bookID);
}

Book Service::RenameBook(const platform::Context& ctx, const std::string& name, const platform::Uuid& householdID,
                         const platform::Uuid& activeBookID, const platform::Uuid& bookID) {
  return Marked(repo_->RenameBook(ctx, bookID, householdID, name), activeBookID);
}

Book Service::UpdateBookSettings(const platform::Context& ctx, bool autoReconcileImports,
                                 const platform::Uuid& householdID, const platform::Uuid& activeBookID,
                                 const platform::Uuid& bookID) {
  return Marked(repo_->UpdateBookSettings(ctx, bookID, householdID, autoReconcileImports), activeBookID);
}

std::string Service::BookName(const platform::Context& ctx, const platform::Uuid& householdID,
                              const platform::Uuid& bookID) {
  return repo_->GetBookForHousehold(ctx, bookID, householdID).Name;
}

bool Service::BookAutoReconcile(const platform::Context& ctx, const platform::Uuid& householdID,
                                const platform::Uuid& bookID) {
  return repo_->GetBookForHousehold(ctx, bookID, householdID).AutoReconcileImports;
}

void Service::DeleteBook(const platform::Context& ctx, const AuthenticatedUser& caller, const platform::Uuid& bookID) {
  if (!caller.IsAdmin()) throw platform::Error(ErrNotAdmin);
  repo_->GetBookForHousehold(ctx, bookID, caller.HouseholdID);
  deleteBook(ctx, caller.HouseholdID, bookID);
  std::vector<Book> left = repo_->ListBooksForHousehold(ctx, caller.HouseholdID);
  if (left.empty()) {
    CreateBook(ctx, "My Book", caller.HouseholdID, caller.SessionID);
  } else if (bookID == caller.BookID) {
    SwitchBook(ctx, caller.HouseholdID, caller.SessionID, left.front().ID);
  }
}

void Service::deleteBook(const platform::Context& ctx, const platform::Uuid& householdID,
                         const platform::Uuid& bookID) {
  if (!hooks_.DeleteBook) {
    repo_->DeleteBookForHousehold(ctx, bookID, householdID);
    return;
  }
  try {
    hooks_.DeleteBook(ctx, bookID, householdID);
  } catch (...) {
    platform::RethrowWrapped("delete book");
  }
}

void Service::abandonBook(const platform::Uuid& householdID, const platform::Uuid& bookID) {
  platform::PausePoint("book removal: starts");
  try {
    // The job's context may be cancelled already: the clean-up has its own.
    deleteBook(platform::Context::Background(), householdID, bookID);
  } catch (...) {
    // The book stays as it was, hidden while its making is unfinished, until
    // RemoveBooksLeftBehind (or the next start) removes it.
    {
      std::lock_guard lock(leftBehind_.mu);
      const std::pair<platform::Uuid, platform::Uuid> left{householdID, bookID};
      if (std::ranges::find(leftBehind_.books, left) == leftBehind_.books.end()) leftBehind_.books.push_back(left);
    }
    platform::PausePoint("book removal: left behind");
  }
}

bool Service::BooksLeftBehind() {
  std::lock_guard lock(leftBehind_.mu);
  return !leftBehind_.books.empty();
}

void Service::RemoveBooksLeftBehind(const platform::Context& ctx) {
  {
    std::lock_guard lock(leftBehind_.mu);
    if (leftBehind_.removing || leftBehind_.books.empty()) return;
    leftBehind_.removing = true;
  }
  // Ends the work, with `whenNoneLeft` only when no book is left. It is under
  // the lock that adds to the list, so a book left behind after this finds
  // the work free again.
  auto stop = [this](bool whenNoneLeft) {
    std::lock_guard lock(leftBehind_.mu);
    if (whenNoneLeft && !leftBehind_.books.empty()) return false;
    leftBehind_.removing = false;
    return true;
  };
  for (std::chrono::milliseconds wait{1000};;
       wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(30))) {
    if (ctx.Done()) return void(stop(false));
    std::vector<std::pair<platform::Uuid, platform::Uuid>> books;
    {
      std::lock_guard lock(leftBehind_.mu);
      books = leftBehind_.books;
    }
    for (const auto& left : books) {
      try {
        deleteBook(ctx, left.first, left.second);
      } catch (...) {
        continue;  // the database is still away: the next round
      }
      std::lock_guard lock(leftBehind_.mu);
      std::erase(leftBehind_.books, left);
    }
    if (stop(true)) return;
    if (!ctx.WaitFor(wait)) return void(stop(false));
  }
}

Book Service::ImportBook(const platform::Context& ctx, const platform::TextSpan& document,
                         const std::function<void(int64_t, int64_t, std::string_view)>& progress,
                         const AuthenticatedUser& caller, const std::optional<platform::Uuid>& jobID) {
  if (!caller.IsAdmin()) throw platform::Error(ErrNotAdmin);
  ExportPeek peek = PeekExport(document);
  // The book stays hidden until everything is in it: a restore cut short
  // (even by the server's end) never shows half a book.
  auto restored = [&] {
    // Told apart from every book of the household, the empty one set-up
    // makes too, so that the list never shows two of one name.
    std::string name = uniqueBookName(repo_->ListNamesOfBooks(ctx, caller.HouseholdID), peek.name);
    return MadeWhole(
        *repo_, ctx, caller.HouseholdID, name,
        [&](Book& b) {
          bool wanted = peek.autoReconcileImports.value_or(true);
          if (wanted != b.AutoReconcileImports) b = repo_->UpdateBookSettings(ctx, b.ID, caller.HouseholdID, wanted);
          if (!hooks_.RestoreBook) throw platform::Error(ErrImportUnavailable);
          try {
            hooks_.RestoreBook(ctx, b.ID, caller.ID, document, progress);
          } catch (...) {
            platform::RethrowWrapped("restore book");
          }
          platform::CrashPoint("restore-finished");
        },
        [&](const Book& b) { abandonBook(caller.HouseholdID, b.ID); },
        jobID ? std::optional<Repository::RestoreJob>({*jobID, caller.ID}) : std::nullopt);
  };
  Book book;
  try {
    book = restored();
  } catch (const platform::Error& e) {
    // Whatever was written stays hidden, and goes once the database is back
    // (or free again).
    if (DatabaseAway(e)) throw platform::Error(platform::ErrDatabaseUnreachable, std::string(kRestoreDatabaseAway));
    if (e.Is(platform::ErrBusy)) throw platform::Error(platform::ErrBusy, std::string(kRestoreDatabaseBusy));
    throw;
  }
  platform::PausePoint("restore: finished");
  platform::CrashPoint("restore-whole");
  // A failure here leaves the restored book in place, whole and listed. The
  // failure (a cancellation too) then says so instead of its own words.
  try {
    SwitchBook(ctx, caller.HouseholdID, caller.SessionID, book.ID);
  } catch (...) {
    platform::DefaultLogger().Warn("restored book not opened",
                                   {platform::StrAttr("book", book.ID.String()),
                                    platform::ErrAttr(platform::Error::FromCurrent(std::current_exception()))});
    throw platform::Error(
        ErrRestoredNotOpened,
        fmt::format("The book was restored and is in the book list as \"{}\", but it could not be opened: choose it "
                    "from the book list. Do not restore this file again, or there will be two copies.",
                    book.Name))
        .WithPayload(book);
  }
  book.IsActive = true;
  return book;
}

std::optional<Book> Service::BookRestoredByJob(const platform::Context& ctx, const platform::Uuid& userID,
                                               const platform::Uuid& jobID) {
  return repo_->GetBookRestoredByJob(ctx, jobID, userID);
}

// New books whose making the server's end cut short (MadeWhole) are among them.
int64_t Service::RemoveUnfinishedRestores(const platform::Context& ctx) {
  const std::vector<Book> books = repo_->ListRestoringBooks(ctx);
  for (const Book& b : books) abandonBook(b.HouseholdID, b.ID);
  return static_cast<int64_t>(books.size());
}

}  // namespace zorv::auth
