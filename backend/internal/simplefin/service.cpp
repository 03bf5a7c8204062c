// The connection, the reported accounts and their links, identities for the
// backup, and the stored credential.

#include "internal/simplefin/service.hpp"

#include <algorithm>
#include <cctype>

#include "internal/accounts/service.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/ratelimit/outbound.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/transactions/service.hpp"

namespace zorv::simplefin {

namespace {

// Connection puts this in its answer in place of the stored status message when the credential
// does not decrypt; it is not written to the connection's row.
constexpr std::string_view kNeedsReconnectMessage =
    "The stored SimpleFIN credential cannot be read with this server's APP_SECRET_KEY (the key is missing or has "
    "changed). Connect again with a new setup token.";

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// Whole seconds with the fraction dropped, but at least 1, so a caller is not told to retry in 0
// seconds: 2.9 s gives 2, while 0.4 s, zero or a negative wait gives 1.
int64_t SyncTooSoon::Seconds() const {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(RetryAfter).count();
  return s <= 0 ? 1 : s;
}

// The number in the words and the payload come from the same SyncTooSoon, so the text and the
// structured value a client reads agree.
platform::Error SyncTooSoonError(std::chrono::microseconds retryAfter) {
  SyncTooSoon p{retryAfter};
  return platform::Error(ErrSyncTooSoon,
                         "a sync ran a moment ago; try again in " + std::to_string(p.Seconds()) + " seconds")
      .WithPayload(p);
}

// A change in one field alone, such as the memo or the posted date, makes two versions unequal.
bool operator==(const ReportedVersion& a, const ReportedVersion& b) {
  return a.Date == b.Date && a.AmountCents == b.AmountCents && a.Description == b.Description &&
         a.Pending == b.Pending && a.PostedDate == b.PostedDate && a.Memo == b.Memo;
}

// Case-insensitive substring match on the account's name. Card words are tried before "saving", so
// a name holding both counts as a card; "Rewards VISA" gives credit_card, "Emergency Savings"
// gives savings, and a name that matches nothing gives checking.
std::string guessAccountType(std::string_view name) {
  std::string n(name);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // the bytes of a UTF-8 name can be where char is signed.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view w : {"credit", "card", "visa", "mastercard", "amex"}) {
    if (contains(n, w)) return "credit_card";
  }
  if (contains(n, "saving")) return "savings";
  return "checking";
}

// The accounts, transactions and jobs services are held by reference and must outlive this one. An
// empty clock falls back to Timestamp::Now.
Service::Service(std::unique_ptr<Repository> repo, std::shared_ptr<const SecretCodec> codec,
                 std::shared_ptr<const Client> client, accounts::Service& accounts, transactions::Service& transactions,
                 Together together, jobs::Manager& jobs, bool serverMode, Clock clock)
    : repo_(std::move(repo)),
      codec_(std::move(codec)),
      client_(std::move(client)),
      accounts_(accounts),
      transactions_(transactions),
      together_(std::move(together)),
      jobs_(jobs),
      serverMode_(serverMode),
      clock_(clock ? std::move(clock) : Clock(&Timestamp::Now)) {}

// Outside server mode every user passes; in server mode a user who is not an admin gets
// ErrForbidden.
void Service::requireAdmin(const auth::AuthenticatedUser& user) const {
  if (serverMode_ && !user.IsAdmin()) throw platform::Error(ErrForbidden);
}

// Answers the decrypted access URL and throws when it cannot be decrypted. As a side effect, a
// value the codec wants sealed anew is written back, so stored credentials move to the current key
// as they are read.
std::string Service::accessURL(const Context& ctx, const simplefin::Connection& c) {
  std::string plain = codec_->Decrypt(c.AccessURL, c.Encrypted);
  if (codec_->NeedsReseal(c.AccessURL, c.Encrypted)) {
    // The plain text is already in hand, so a failed re-seal or write only logs a warning and the
    // caller still gets its URL; the next read tries again.
    try {
      Sealed s = codec_->Encrypt(plain);
      repo_->SetConnectionAccessURL(ctx, c.ID, s.stored, s.encrypted);
      platform::DefaultLogger().Info("re-sealed the SimpleFIN credential under the current key",
                                     {platform::StrAttr("book", c.BookID.String())});
    } catch (const std::exception& e) {
      // Only the error's types are logged, not its text.
      platform::DefaultLogger().Warn("could not re-seal the SimpleFIN credential under the current key",
                                     {platform::StrAttr("error_types", platform::ErrorTypes(e))});
    }
  }
  return plain;
}

// Review items still open plus the number of accounts with held rows, not the rows themselves: 2
// open items with 5 rows held for one account and 1 for another give 4.
int64_t Service::undecidedCount(const Context& ctx, Uuid book) {
  return repo_->CountUndecided(ctx, book) + static_cast<int64_t>(repo_->CountHeldByAccount(ctx, book).size());
}

// A snapshot: the run may start or end as soon as the lock is released.
bool Service::isRunning(Uuid book) {
  std::lock_guard lock(mu_);
  return running_.contains(book);
}

void Service::clearRunning(Uuid book) {
  std::lock_guard lock(mu_);
  running_.erase(book);
}

ConnectionInfo Service::Connection(const Context& ctx, Uuid book) {
  ConnectionInfo info;
  simplefin::Connection c;
  try {
    c = repo_->GetConnectionByBook(ctx, book);
  } catch (const platform::Error& e) {
    // A book without a connection is a normal answer here, a default ConnectionInfo; other errors
    // go to the caller.
    if (e.Is(ErrNotConnected)) return info;
    throw;
  }
  info.UndecidedCount = undecidedCount(ctx, book);
  info.SyncRunning = isRunning(book);
  info.Connected = true;
  info.Status = c.Status;
  info.StatusMessage = c.StatusMessage.value_or("");
  info.CreatedAt = c.CreatedAt;
  info.LastSyncedAt = c.LastSyncedAt;
  // Decrypts only to learn whether the credential still reads; the URL itself is dropped. Only
  // ErrSecretUnreadable changes the answer, and any other failure leaves the stored status
  // showing.
  try {
    (void)accessURL(ctx, c);
  } catch (const platform::Error& e) {
    if (e.Is(platform::ErrSecretUnreadable)) {
      info.Status = "needs_reconnect";
      info.StatusMessage = std::string(kNeedsReconnectMessage);
    }
  } catch (...) {
  }
  return info;
}

void Service::upsertReportedAccounts(const Context& ctx, const simplefin::Connection& c, const Payload& p,
                                     bool keepMissing) {
  // Marking comes before the upserts, since afterwards it would also hit the accounts this payload
  // has just reported. With keepMissing the accounts absent from the payload keep their state.
  if (!keepMissing) repo_->MarkAllUnreported(ctx, c.ID);
  for (const PayloadAccount& a : p.Accounts) {
    UpsertReportedParams u;
    u.BookID = c.BookID;
    u.ConnectionID = c.ID;
    u.SfinID = a.ID;
    u.OrgDomain = a.Org.Domain;
    u.OrgName = a.Org.Name;
    u.Name = a.Name;
    std::string currency(platform::TrimSpace(a.Currency));
    std::transform(currency.begin(), currency.end(), currency.begin(),
                   [](unsigned char ch) { return std::toupper(ch); });
    // Link and CreateAndLink compare with exactly "USD", so the code is trimmed and upper-cased
    // here: " usd " becomes "USD", and a blank one counts as "USD".
    u.Currency = currency.empty() ? "USD" : currency;
    // A balance that does not parse leaves the field at its default, and the account is still
    // stored; the available balance below is treated alike.
    try {
      u.BalanceCents = ParseCents(a.Balance);
    } catch (const platform::Error&) {
    }
    if (!a.AvailableBalance.empty()) {
      try {
        u.AvailableBalanceCents = ParseCents(a.AvailableBalance);
      } catch (const platform::Error&) {
      }
    }
    // A time past year 9999 cannot be stored: the balance time is dropped.
    constexpr int64_t kLastSecond = 253402300799;
    // A zero or negative time also leaves BalanceAt unset.
    if (a.BalanceDate > 0 && a.BalanceDate <= kLastSecond) u.BalanceAt = Timestamp::FromUnixSeconds(a.BalanceDate);
    repo_->UpsertReportedAccount(ctx, u);
  }
}

// The checks that can refuse run before the claim, because a SimpleFIN setup token can be claimed
// only once: a refusal for rights or a missing confirmation leaves the token usable. After the
// claim come the sealing and storing, then a first fetch whose failure does not undo the
// connection.
ConnectResult Service::Connect(const Context& ctx, const auth::AuthenticatedUser& user, const std::string& setupToken,
                               bool confirmReplace) {
  requireAdmin(user);
  const std::string claimURL = client_->ParseSetupToken(setupToken);
  try {
    (void)repo_->GetConnectionByBook(ctx, user.BookID);
    // Thrown inside the try, this reaches the catch below, which passes it on because it is not
    // ErrNotConnected.
    if (!confirmReplace) throw platform::Error(ErrAlreadyConnected);
  } catch (const platform::Error& e) {
    if (!e.Is(ErrNotConnected)) throw;
  }
  // The claim and the first fetch wait on the bank: the household holds one
  // of its few places for outside calls until both are done.
  auto outside =
      platform::OutboundCalls().Take(user.HouseholdID.String(), platform::OutsideCall::BankConnect, kClaimTimeout);
  const std::string access = client_->Claim(ctx, claimURL);
  simplefin::Connection c;
  {
    // Sealed and stored under one key: a re-key waits for this, and this for it.
    std::lock_guard lock(credMu_);
    Sealed s;
    try {
      s = codec_->Encrypt(access);
    } catch (const platform::Error& e) {
      if (e.Is(platform::ErrSecretKeyMissing)) {
        // A missing key keeps its own error kind, with the step put before its standard message;
        // other failures are wrapped.
        throw platform::Error(platform::ErrSecretKeyMissing,
                              "store credential: " + std::string(platform::ErrSecretKeyMissing.message));
      }
      throw e.Wrap("store credential");
    }
    c = repo_->ReplaceConnection(ctx, user.BookID, s.stored, s.encrypted, user.ID);
  }
  FetchOptions first;
  // Balances are enough to list the accounts for linking; transactions are left to a later sync.
  first.BalancesOnly = true;
  std::optional<Payload> payload;
  // The place was taken with the claim's time limit, so it is renewed with the fetch's own before
  // the second call.
  outside.Renew(kRequestTimeout);
  try {
    payload = client_->FetchAccounts(ctx, access, first);
  } catch (const platform::Error& e) {
    // The connection stays; the failure shows in its status.
    try {
      // A failure to store the status is swallowed, so the connect still answers with the
      // connection it has made.
      repo_->SetConnectionStatus(ctx, user.BookID, e.Is(ErrUnauthorized) ? "unauthorized" : "error", e.Message());
    } catch (...) {
    }
  }
  // Given back before the database work, which needs no outside call.
  outside.Release();
  // A payload that carries errors may lack accounts the bank still has, so the missing ones are
  // not marked unreported. Without a payload the reported accounts stay untouched.
  if (payload) upsertReportedAccounts(ctx, c, *payload, !payload->Errors.empty());
  return ConnectResult{Connection(ctx, user.BookID), ListReportedAccounts(ctx, user.BookID)};
}

// The lookup is there for its exception: disconnecting a book that has no connection fails with
// ErrNotConnected.
void Service::Disconnect(const Context& ctx, const auth::AuthenticatedUser& user) {
  requireAdmin(user);
  (void)repo_->GetConnectionByBook(ctx, user.BookID);
  repo_->DeleteConnectionByBook(ctx, user.BookID);
}

std::vector<ReportedAccount> Service::ListReportedAccounts(const Context& ctx, Uuid book) {
  auto list = repo_->ListReportedAccounts(ctx, book);
  if (list.empty()) return list;
  // Held counts and the latest run are read once for the whole list; only the book balance takes a
  // lookup per linked account.
  const auto held = repo_->CountHeldByAccount(ctx, book);
  std::map<Uuid, int64_t> recorded;
  if (auto run = repo_->GetLatestRun(ctx, book)) {
    for (const auto& ra : run->Accounts) recorded[ra.SimplefinAccountID] = ra.RecordedCount;
  }
  for (auto& a : list) {
    auto h = held.find(a.ID);
    a.HeldCount = h == held.end() ? 0 : h->second;
    // An account the latest run did not cover keeps LastRecordedCount as the repository gave it.
    if (auto r = recorded.find(a.ID); r != recorded.end()) a.LastRecordedCount = r->second;
    if (a.AccountID) {
      // A book account that cannot be read leaves its balance unset and does not fail the whole
      // list.
      try {
        a.BookBalanceCents = accounts_.Get(ctx, book, *a.AccountID).BalanceCents;
      } catch (const platform::Error&) {
      }
    }
  }
  return list;
}

// Adds the held count and book balance to one account as ListReportedAccounts does, but not
// LastRecordedCount.
ReportedAccount Service::decorate(const Context& ctx, ReportedAccount a) {
  const auto held = repo_->CountHeldByAccount(ctx, a.BookID);
  auto h = held.find(a.ID);
  a.HeldCount = h == held.end() ? 0 : h->second;
  if (a.AccountID) {
    try {
      a.BookBalanceCents = accounts_.Get(ctx, a.BookID, *a.AccountID).BalanceCents;
    } catch (const platform::Error&) {
    }
  }
  return a;
}

// The link is made first because recordHeld needs the linked account to record into. The account
// is then read again, so the answer shows it as the recording left it.
LinkResult Service::linkAndRecord(const Context& ctx, Uuid book, Uuid reported, Uuid account, bool createdFromSync) {
  ReportedAccount linked = repo_->LinkReportedAccount(ctx, book, reported, account, createdFromSync);
  LinkResult out;
  std::tie(out.RecordedCount, out.ReviewItemsAdded) = recordHeld(ctx, book, linked);
  out.Account = decorate(ctx, repo_->GetReportedAccount(ctx, book, reported));
  return out;
}

LinkResult Service::Link(const Context& ctx, const auth::AuthenticatedUser& user, Uuid reported, Uuid account) {
  const Uuid book = user.BookID;
  ReportedAccount a = repo_->GetReportedAccount(ctx, book, reported);
  if (a.Currency != "USD") throw platform::Error(ErrCurrencyUnsupported);
  accounts::Account target;
  try {
    target = accounts_.Get(ctx, book, account);
  } catch (const platform::Error& e) {
    // Translated so that the caller gets this package's error for a missing book account.
    if (e.Is(accounts::ErrNotFound)) throw platform::Error(ErrBookAccountNotFound);
    throw;
  }
  if (target.IsArchived) throw platform::Error(ErrAccountArchived);
  return linkAndRecord(ctx, book, reported, account, false);
}

// Currency and type are checked before the account is created, so a refusal leaves no empty
// account in the book.
LinkResult Service::CreateAndLink(const Context& ctx, const auth::AuthenticatedUser& user, Uuid reported,
                                  const std::string& name, const std::string& type) {
  const Uuid book = user.BookID;
  ReportedAccount a = repo_->GetReportedAccount(ctx, book, reported);
  if (a.Currency != "USD") throw platform::Error(ErrCurrencyUnsupported);
  accounts::CreateParams p;
  p.Name = std::string(platform::TrimSpace(name));
  if (p.Name.empty()) p.Name = a.Name;
  // The guess uses the bank's name for the account, not the name the member typed.
  p.Type = type.empty() ? guessAccountType(a.Name) : type;
  if (std::find(accounts::ValidTypes.begin(), accounts::ValidTypes.end(), p.Type) == accounts::ValidTypes.end()) {
    throw platform::Error(accounts::ErrInvalidType);
  }
  if (!a.Institution.empty()) p.Institution = a.Institution;
  accounts::Account created = accounts_.Create(ctx, book, p);
  LinkResult out = linkAndRecord(ctx, book, reported, created.ID, true);
  // Recording held rows can change the balance, so the account is read again; if that fails, the
  // answer carries it as it was when created.
  try {
    out.CreatedAccount = accounts_.Get(ctx, book, created.ID);
  } catch (const platform::Error&) {
    out.CreatedAccount = created;
  }
  return out;
}

ReportedAccount Service::Ignore(const Context& ctx, Uuid book, Uuid reported) {
  ReportedAccount a = repo_->IgnoreReportedAccount(ctx, book, reported);
  // Rows held for an ignored account are dropped, and before decorate, so the answer's held count
  // is taken after the deletion.
  repo_->DeleteHeld(ctx, book, reported);
  return decorate(ctx, a);
}

ReportedAccount Service::Unlink(const Context& ctx, Uuid book, Uuid reported) {
  return decorate(ctx, repo_->UnlinkReportedAccount(ctx, book, reported));
}

void Service::OnAccountRemoved(const Context& ctx, Uuid book, Uuid account) {
  repo_->UnlinkByBookAccount(ctx, book, account);
}

void Service::DeleteLine(const Context& ctx, Uuid book, Uuid id,
                         const std::function<void(transactions::Service&)>& del) {
  // The lookups, the deletion and the memory of the line share one database transaction: if any
  // step throws, neither the deletion nor the remembered line stays.
  together_(ctx, [&](transactions::Service& txns, Repository& repo) {
    const std::optional<SyncedIdentity> identity = repo.GetIdentity(ctx, book, id);
    std::optional<transactions::Transaction> line;
    // Read before del runs, since the line's date, amount and payee are needed afterwards. A line
    // without a bank identity is simply deleted.
    if (identity) line = txns.Get(ctx, book, id);
    del(txns);
    if (!line) return;
    repo.RememberDeletedLine(ctx, DeletedLine{book, identity->SfinAccountID, identity->SfinID, line->Date,
                                              line->PostedDate, line->AmountCents, line->Payee,
                                              line->Status == transactions::kStatusPending, Timestamp::Now()});
  });
}

SyncRun Service::LatestRun(const Context& ctx, Uuid book) {
  auto run = repo_->GetLatestRun(ctx, book);
  if (!run) throw platform::Error(ErrRunNotFound);
  // Passed through shown, so a run whose end the database has not yet taken does not still read as
  // running.
  return shown(std::move(*run));
}

SyncRun Service::GetRun(const Context& ctx, Uuid book, Uuid run) { return shown(repo_->GetRun(ctx, book, run)); }

// Attaches exported bank identities to restored transactions through newIDs, which maps the
// backup's transaction ids to the new ones. An item whose transaction is not in the map, or that
// lacks either bank id, is skipped.
void Service::RestoreIdentities(const Context& ctx, Uuid book, const std::vector<ExportedIdentity>& items,
                                const std::map<Uuid, Uuid>& newIDs) {
  for (const auto& it : items) {
    auto to = newIDs.find(it.TransactionID);
    if (to == newIDs.end() || it.SfinAccountID.empty() || it.SfinID.empty()) continue;
    try {
      repo_->UpsertIdentity(ctx, SyncedIdentity{to->second, book, it.SfinAccountID, it.SfinID, it.Pending, {}});
    } catch (...) {
      platform::RethrowWrapped("restore synced identity");
    }
  }
}

void Service::Rekey(const Context& ctx, const std::string& oldKey, const std::string& newKey,
                    const std::function<void()>& switchKey) {
  // Taken before the transaction opens and held until it ends, so Connect cannot seal and store a
  // credential between the listing and the key switch.
  std::lock_guard lock(credMu_);
  repo_->InTx(ctx, [&](Repository& r) {
    const auto all = r.ListConnectionsForRekey(ctx);
    // All credentials are re-sealed in memory before the first write, so one that the old key
    // cannot open stops the re-key with nothing written. next[i] belongs to all[i], so both must
    // keep the same order.
    std::vector<Sealed> next;
    next.reserve(all.size());
    for (const auto& c : all) {
      try {
        next.push_back(rekeyOne(c.AccessURL, c.Encrypted, oldKey, newKey));
      } catch (...) {
        platform::RethrowWrapped("re-key SimpleFIN credential");
      }
    }
    for (size_t i = 0; i < all.size(); ++i) {
      r.SetConnectionAccessURL(ctx, all[i].ID, next[i].stored, next[i].encrypted);
      if (rekeyProbe_) rekeyProbe_();
    }
    // Runs last, when all the writes have succeeded; if it throws, the transaction does not commit
    // and the credentials stay under the old key.
    if (switchKey) switchKey();
  });
}

}  // namespace zorv::simplefin
