#include "internal/platform/core/plain_text.hpp"

#include <array>

namespace zorv::platform {

namespace {

struct storageFault {
  const ErrorCode* code;
  StorageWords words;
};

// Every storage fault and its words, the first that the failure carries
// deciding (a refused connection is also an unreachable database).
const std::array<storageFault, 7> kStorageFaults{{
    {&ErrStorageFull, {"the disk holding the data is full", "free some space"}},
    {&ErrDatabaseDamaged, {"the database file is damaged", "restore a backup"}},
    {&ErrDatabaseReadOnly, {"", ""}},
    {&ErrDatabaseRefusesConnections,
     {"the database refuses new connections: it has as many open as its max_connections setting allows",
      "close some of its other connections or raise max_connections"}},
    {&ErrDatabaseUnreachable, {"the database could not be reached", ""}},
    {&ErrCommitUnconfirmed, {"the database did not confirm the last change", ""}},
    {&ErrBusy, {"the database stayed busy with other work", ""}},
}};

// "<remedy>, then <then_what>", or `then_what` alone.
std::string whatToDo(const StorageWords& w, std::string_view then_what) {
  std::string out;
  if (!w.remedy.empty()) {
    out += w.remedy;
    out += ", then ";
  }
  out += then_what;
  return out;
}

}  // namespace

std::optional<StorageWords> StorageWordsOf(const Error& e) {
  for (const storageFault& f : kStorageFaults) {
    if (e.Is(*f.code)) return f.words;
  }
  return std::nullopt;
}

std::string PlainText(const Error& e, std::string_view then_what) {
  const auto words = StorageWordsOf(e);
  // A fault that passes by itself (an unreachable or busy database) keeps
  // the words its caller gave it.
  if (!words || (words->remedy.empty() && !words->happened.empty())) return e.Message();
  if (words->happened.empty()) return std::string(e.OwnMessage()) + "; " + whatToDo(*words, then_what);
  return std::string(words->happened) + "; " + whatToDo(*words, then_what) + " (" + e.Message() + ")";
}

std::optional<std::string> StoppedBy(const Error& e, std::string_view stopped, std::string_view again) {
  const auto words = StorageWordsOf(e);
  if (!words) return std::nullopt;
  const std::string happened = words->happened.empty() ? std::string(e.OwnMessage()) : std::string(words->happened);
  return happened + ", so " + std::string(stopped) + "; " + whatToDo(*words, again);
}

}  // namespace zorv::platform
