/*
 * Pairs phones with this desktop and keeps the stored access switch, the listener and the pairing
 * code in step. NewCode turns access on, which loads the identity and starts the listener, and
 * returns a URI with the addresses, port, code and fingerprint. Pair checks that code, opens a
 * session and stores the pairing; removing the last pairing cancels an open code and stops the
 * listener. mu_ guards the code and the identity, while routerMu_ guards only the router, so
 * fetching the router does not wait for work done under mu_.
 */
#include "internal/phonelink/service.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "internal/platform/os/os.hpp"
#include "internal/platform/scrub/utf8.hpp"
#include "internal/platform/text/text.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::phonelink {

namespace {

using platform::Context;
using platform::Uuid;

// Counted per code: four wrong tries leave it usable, the fifth cancels it.
constexpr int kMaxCodeFailures = 5;
// In characters, not bytes. Host names and names sent by phones are cut to this length, while
// Rename refuses a longer one.
constexpr std::size_t kMaxNameRunes = 60;

// The UTF-8 text cut to its first `n` characters (a stray byte counts as one).
std::string truncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t runes = 0; i < s.size() && runes < n; ++runes) {
    char32_t r;
    // Taking at least one byte keeps the loop moving where the decoder consumes none. For "éa" and
    // n = 1 the first character takes two bytes, so the cut falls at 2 and not inside it.
    i += std::max<std::size_t>(1, platform::scrub::DecodeUtf8(s, i, r));
  }
  return std::string(s.substr(0, i));
}

// The cut text is smaller only if something followed the first n characters, so a text of exactly
// n is not too long.
bool longerThan(std::string_view s, std::size_t n) { return truncateRunes(s, n).size() < s.size(); }

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool isPrivateIPv4(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
  const std::uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

// Interfaces of containers, virtual machines and VPNs: their addresses are
// offered after those of the physical ones.
bool isVirtual(std::string name) {
  static constexpr std::array<std::string_view, 13> kPrefixes = {
      "docker", "br-", "veth", "vmnet", "vboxnet", "utun", "tun", "tap", "bridge", "virbr", "zt", "tailscale", "wg"};
  // The parameter is unsigned because tolower is undefined for negative values, which a plain char
  // can hold.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

PairingJSON ToJSON(const Pairing& p) { return {p.ID, p.Name, p.PairedAt, p.LastSeenAt}; }

std::vector<std::string> ChooseAddresses(const std::vector<platform::os::Interface>& ifaces) {
  struct cand {
    std::string ip;
    bool isVirtual;
    std::size_t order;
  };
  std::vector<cand> cands;
  for (std::size_t i = 0; i < ifaces.size(); ++i) {
    const auto& f = ifaces[i];
    if (!f.up || f.loopback) continue;
    for (const auto& ip : f.ipv4) {
      if (!isPrivateIPv4(ip)) continue;
      // An address seen on two interfaces is kept once, with the rank of the first.
      if (std::any_of(cands.begin(), cands.end(), [&](const cand& c) { return c.ip == ip; })) continue;
      cands.push_back({ip, isVirtual(f.name), i});
    }
  }
  // Addresses of one interface tie on both keys; the stable sort keeps them in the order the
  // system listed them.
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    if (a.isVirtual != b.isVirtual) return !a.isVirtual;
    return a.order < b.order;
  });
  std::vector<std::string> out;
  for (auto& c : cands) out.push_back(std::move(c.ip));
  return out;
}

std::vector<std::string> PrivateIPv4s() { return ChooseAddresses(platform::os::Interfaces()); }


std::string DesktopName(const std::function<std::string()>& hostname) {
  std::string name;
  try {
    name = std::string(platform::TrimSpace(hostname()));
  } catch (...) {
    return "Desktop";
  }
  // Done before the empty check, so that a host name of just ".local" also falls back to
  // "Desktop".
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) return "Desktop";
  return truncateRunes(name, kMaxNameRunes);
}

// The logger is read from cfg_ because the parameter has been moved from by then; this needs cfg_
// to be declared before logger_.
Service::Service(Config cfg) : cfg_(std::move(cfg)), logger_(cfg_.Logger.value_or(platform::DefaultLogger())) {
  if (!cfg_.Hostname) cfg_.Hostname = [] { return platform::os::HostName(); };
  if (!cfg_.Addresses) cfg_.Addresses = PrivateIPv4s;
  if (!cfg_.Now) cfg_.Now = [] { return platform::Timestamp::Now(); };
}

// The handler given to the listener holds a pointer to this service, so serving has to end before
// the members go away.
Service::~Service() { cfg_.Listener->Stop(Context::Background()); }

void Service::SetRouter(platform::Handler router) {
  std::lock_guard lock(routerMu_);
  router_ = std::move(router);
}

platform::Handler Service::served() {
  return [this](platform::ResponseWriter& w, platform::Request& r) {
    platform::Handler router;
    {
      std::lock_guard lock(routerMu_);
      // The router is copied under the lock and called after its release, so a slow request holds
      // up neither other requests nor SetRouter.
      router = router_;
    }
    if (!router) return platform::WriteErrorCode(w, 404, "not found", "not_found");
    router(w, r);
  };
}

// Call with mu_ held. The first call loads the identity, later ones return the one kept.
const Identity& Service::ensureIdentity(const Context& ctx) {
  if (identity_) return *identity_;
  LoadedIdentity loaded = LoadOrCreateIdentity(cfg_.IdentityDir);
  if (loaded.replaced) {
    // Phones pinned the old certificate: none of them can reach this one.
    cfg_.Repo->UnpairAll(ctx);
    logger_.Warn("phone_identity_replaced");
  }
  identity_ = std::move(loaded.identity);
  return *identity_;
}

void Service::cancelCodeLocked() {
  // A code that has led to a pairing is left alone, so GetCodeState goes on reporting "paired".
  if (code_ && !code_->paired) code_->cancelled = true;
}

void Service::setAccessLocked(const Context& ctx, bool on) {
  if (on) {
    // Must come before the switch is stored: a replaced identity runs UnpairAll, which would turn
    // access off again.
    const Identity& id = ensureIdentity(ctx);
    cfg_.Repo->SetAccess(ctx, true);
    // The switch is already stored, so when the port is taken access stays on and a later
    // StartIfEnabled tries again.
    cfg_.Listener->Start(served(), id);
    return;
  }
  cfg_.Repo->SetAccess(ctx, false);
  cancelCodeLocked();
  cfg_.Listener->Stop(ctx);
}

Status Service::SetAccess(const Context& ctx, bool on) {
  try {
    std::lock_guard lock(mu_);
    setAccessLocked(ctx, on);
  } catch (const platform::Error& e) {
    // A taken port is not an error for the caller here: the change is stored, and the returned
    // status shows "port_unavailable".
    if (!e.Is(ErrPortUnavailable)) throw;
  }
  return GetStatus(ctx);
}

int Service::port() const {
  const std::string addr = cfg_.Listener->Addr();
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Port;
  try {
    std::size_t used = 0;
    const int p = std::stoi(addr.substr(colon + 1), &used);
    // Without a running server the default port has been returned above. `used` rejects trailing
    // text: "8766x" parses as 8766 but uses 4 of 5 characters.
    return used == addr.size() - colon - 1 ? p : Port;
  } catch (...) {
    return Port;
  }
}

Status Service::GetStatus(const Context& ctx) {
  Status s;
  s.access = cfg_.Repo->Access(ctx);
  for (const auto& p : cfg_.Repo->List(ctx)) s.phones.push_back(ToJSON(p));
  s.listener = cfg_.Listener->State();
  s.port = port();
  return s;
}

void Service::StartIfEnabled(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!cfg_.Repo->Access(ctx)) return;
  const Identity& id = ensureIdentity(ctx);
  // A replaced identity dropped every pairing and switched access off.
  if (!cfg_.Repo->Access(ctx)) return;
  try {
    cfg_.Listener->Start(served(), id);
  } catch (const platform::Error& e) {
    if (!e.Is(ErrPortUnavailable)) throw;
  }
}

// Leaves the stored switch as it is, so StartIfEnabled brings the listener back on the next run.
void Service::Stop(const Context& ctx) { cfg_.Listener->Stop(ctx); }

std::string Service::desktopName() const { return DesktopName(cfg_.Hostname); }

Code Service::NewCode(const Context& ctx) {
  const std::vector<std::string> addrs = cfg_.Addresses();
  // Checked before anything changes, so a computer without a usable address does not get access
  // turned on.
  if (addrs.empty()) throw platform::Error(ErrNoNetwork);
  std::lock_guard lock(mu_);
  // Unlike in SetAccess, a taken port reaches the caller, and no new code is made.
  setAccessLocked(ctx, true);
  std::string raw(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw platform::Error::Plain("pairing code: the random source failed");
  }
  pairingCode c;
  c.code = platform::Base64URLEncode(raw);
  c.expiresAt = cfg_.Now() + CodeLifetime;
  // Replaces an earlier code together with its failure count and result, so only the newest code
  // can pair.
  code_ = c;

  std::string joined;
  for (const auto& a : addrs) joined += (joined.empty() ? "" : ",") + platform::FormEscape(a);
  // The port is read after the listener has started, so it is the one really bound. identity_ is
  // set because turning access on has loaded it.
  std::string uri = "zorv-desktop:pair?v=1&a=" + joined + "&p=" + std::to_string(port()) +
                    "&c=" + platform::FormEscape(c.code) + "&f=" + platform::FormEscape(identity_->Fingerprint) +
                    "&n=" + platform::FormEscape(desktopName());
  return Code{std::move(uri), c.expiresAt, addrs};
}

CodeState Service::GetCodeState() {
  std::lock_guard lock(mu_);
  if (!code_) return {"none", std::nullopt};
  // Tested first, since a code that paired a phone must not turn into "expired" when its time runs
  // out.
  if (code_->paired) return {"paired", ToJSON(*code_->paired)};
  if (code_->cancelled) return {"cancelled", std::nullopt};
  if (cfg_.Now() > code_->expiresAt) return {"expired", std::nullopt};
  return {"waiting", std::nullopt};
}

void Service::CancelCode() {
  std::lock_guard lock(mu_);
  cancelCodeLocked();
}

PairResult Service::Pair(const Context& ctx, const std::string& code, Uuid deviceID, const std::string& deviceName) {
  // Held to the end, so two requests with the same code cannot both get past the check for a used
  // one.
  std::lock_guard lock(mu_);
  // The reason goes only to the log: "invalid", "wrong" and "locked_out" all reach the phone as
  // ErrCodeInvalid.
  auto refuse = [&](std::string_view reason, const platform::ErrorCode& err) -> platform::Error {
    logger_.Info("phone_pair_refused", {platform::StrAttr("reason", reason)});
    return platform::Error(err);
  };
  if (!code_ || code_->cancelled || code_->failures >= kMaxCodeFailures) throw refuse("invalid", ErrCodeInvalid);
  // Sizes are compared first because CRYPTO_memcmp reads the given length from both sides. Its
  // running time does not depend on where the bytes differ.
  const bool match = code.size() == code_->code.size() && CRYPTO_memcmp(code.data(), code_->code.data(), code.size()) == 0;
  if (!match) {
    if (++code_->failures >= kMaxCodeFailures) {
      code_->cancelled = true;
      throw refuse("locked_out", ErrCodeInvalid);
    }
    throw refuse("wrong", ErrCodeInvalid);
  }
  // Only a caller that sent the matching code gets this far and learns that it was used or has
  // expired.
  if (code_->used) throw refuse("used", ErrCodeUsed);
  if (cfg_.Now() > code_->expiresAt) throw refuse("expired", ErrCodeExpired);
  if (deviceID.IsNil()) throw platform::Error(ErrCodeInvalid);

  std::string name = truncateRunes(platform::TrimSpace(deviceName), kMaxNameRunes);
  if (name.empty()) name = "Phone";
  // Created first because the pairing refers to the session.
  PhoneSession session = cfg_.Sessions->CreatePhoneSession(ctx);
  const Uuid id = Uuid::New();
  const platform::Timestamp now = cfg_.Now();
  try {
    cfg_.Repo->Pair(ctx, NewPairing{id, session.SessionID, deviceID, name, now});
  } catch (...) {
    try {
      // The pairing was not stored, so its session must not stay behind. A failure here is dropped
      // so that the rethrow below passes on the error that matters.
      cfg_.Sessions->EndPhoneSession(ctx, session.Token);
    } catch (...) {
    }
    throw;
  }
  // Set only once the pairing is stored, so after a failed attempt the phone can use the same code
  // again.
  code_->used = true;
  // The pairing is already stored, so failing to read it back must not fail the call; these values
  // are then reported instead.
  Pairing stored{id, name, now, now};
  try {
    stored = cfg_.Repo->Get(ctx, id);
  } catch (...) {
  }
  code_->paired = stored;
  logger_.Info("phone_paired", {platform::StrAttr("pairing", id.String())});
  return PairResult{session.Token, id, desktopName(), BookRef{session.Book.ID, session.Book.Name}};
}

Pairing Service::Rename(const Context& ctx, Uuid id, const std::string& name) {
  const std::string trimmed(platform::TrimSpace(name));
  // Measured after trimming: 60 characters pass, 61 are refused.
  if (trimmed.empty() || longerThan(trimmed, kMaxNameRunes)) throw platform::Error(ErrInvalidName);
  cfg_.Repo->Rename(ctx, id, trimmed);
  return cfg_.Repo->Get(ctx, id);
}

void Service::Unpair(const Context& ctx, Uuid id) {
  // Throws for an unknown pairing, in which case nothing is logged and the listener keeps running.
  const std::int64_t left = cfg_.Repo->Unpair(ctx, id);
  logger_.Info("phone_unpaired", {platform::StrAttr("pairing", id.String()), platform::StrAttr("by", "desktop")});
  afterUnpair(left);
}

void Service::UnpairSession(const Context& ctx, Uuid session) {
  const std::int64_t left = cfg_.Repo->UnpairSession(ctx, session);
  logger_.Info("phone_unpaired", {platform::StrAttr("by", "phone")});
  afterUnpair(left);
}

void Service::afterUnpair(std::int64_t left) {
  if (left > 0) return;
  std::lock_guard lock(mu_);
  cancelCodeLocked();
  // In the background: the phone that unpaired itself is waiting for its
  // answer on this very listener.
  cfg_.Listener->StopSoon();
}

}  // namespace zorv::phonelink
