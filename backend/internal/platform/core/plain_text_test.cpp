/*
 * Checks the sentences that StoppedBy and PlainText make from an Error, comparing whole strings so
 * that punctuation and word order count too. Each row of a table holds one error and the two texts
 * expected of it, and one loop runs both functions over the rows. An error without a storage code
 * is checked separately at the end.
 */
#include "internal/platform/core/plain_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::platform {
namespace {

// Every storage fault as a sync that it stopped and the server's last words
// tell it; a fault that passes by itself, and any other failure, keep their
// own text there.
TEST(StorageWords, EachFaultSaysWhatHappenedAndWhatToDo) {
  struct Case {
    Error err;
    std::string stopped;  // StoppedBy(err, "this sync stopped", "start it again")
    std::string fatal;    // PlainText(err, "start the server again")
  };
  // The rows take different paths. The unreachable database has no remedy, so PlainText returns
  // the full message with "finish run: " in front, while StoppedBy uses the fixed words. The full
  // disk has both parts, so the remedy comes before "then" and the wrapped message follows in
  // brackets. The joined error carries two codes, and the refused connection decides. The
  // read-only fault has no fixed words, so its own message stands in for them and no brackets
  // follow.
  const std::vector<Case> cases = {
      {Error(ErrDatabaseUnreachable, "connect: Connection refused").Wrap("finish run"),
       "the database could not be reached, so this sync stopped; start it again",
       "finish run: connect: Connection refused"},
      {Error(ErrStorageFull, "database or disk is full (13)").Wrap("commit"),
       "the disk holding the data is full, so this sync stopped; free some space, then start it again",
       "the disk holding the data is full; free some space, then start the server again (commit: database or disk "
       "is full (13))"},
      {Error(ErrDatabaseDamaged, "database disk image is malformed (11)"),
       "the database file is damaged, so this sync stopped; restore a backup, then start it again",
       "the database file is damaged; restore a backup, then start the server again (database disk image is "
       "malformed (11))"},
      {Error::Join("connect: FATAL: sorry, too many clients already",
                   {Error(ErrDatabaseRefusesConnections), Error(ErrDatabaseUnreachable)}),
       "the database refuses new connections: it has as many open as its max_connections setting allows, so this "
       "sync stopped; close some of its other connections or raise max_connections, then start it again",
       "the database refuses new connections: it has as many open as its max_connections setting allows; close "
       "some of its other connections or raise max_connections, then start the server again (connect: FATAL: "
       "sorry, too many clients already)"},
      {Error(ErrDatabaseReadOnly, "the folder /srv/zorv cannot be written: let the server's user write to it"),
       "the folder /srv/zorv cannot be written: let the server's user write to it, so this sync stopped; start it "
       "again",
       "the folder /srv/zorv cannot be written: let the server's user write to it; start the server again"},
  };
  for (const Case& c : cases) {
    // A missing result becomes "none", which shows up as a plain mismatch instead of reading an
    // empty optional.
    EXPECT_EQ(StoppedBy(c.err, "this sync stopped", "start it again").value_or("none"), c.stopped);
    EXPECT_EQ(PlainText(c.err, "start the server again"), c.fatal);
  }
  // Plain gives the error no code, so no storage words are found: StoppedBy returns nothing, and
  // PlainText leaves out "try again" and returns the message with its "fetch: " in front.
  const Error other = Error::Plain("SimpleFIN answered 500").Wrap("fetch");
  EXPECT_FALSE(StoppedBy(other, "this sync stopped", "start it again"));
  EXPECT_EQ(PlainText(other, "try again"), "fetch: SimpleFIN answered 500");
}

}  // namespace
}  // namespace zorv::platform
