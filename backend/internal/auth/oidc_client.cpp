// The OpenID Connect client: discovery, the authorization URL, the code
// exchange, ID-token verification and UserInfo, over libcurl and cjose.

#include <cjose/cjose.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstring>
#include <mutex>

#include "internal/auth/oidc.hpp"
#include "internal/platform/core/error.hpp"
#include "internal/platform/values/encoding.hpp"

namespace zorv::auth {

namespace {

namespace json = boost::json;

// Answers larger than this are refused: a discovery document, a key set and a
// token answer are a few kilobytes.
constexpr std::size_t kMaxAnswer = 1 << 20;
// Clock difference allowed between the provider and this server.
constexpr int64_t kSkewSeconds = 60;

// The signature algorithms accepted, with the key type and curve each needs.
struct Algorithm {
  std::string_view name;
  std::string_view kty;
  std::string_view crv;  // EC only
};
// A token picks its algorithm by name, so this list is what limits it: "none" and the HMAC family
// are absent and thereby refused. ES512 goes with P-521, not a curve of 512 bits.
constexpr Algorithm kAlgorithms[] = {
    {"RS256", "RSA", ""},     {"RS384", "RSA", ""},     {"RS512", "RSA", ""},
    {"PS256", "RSA", ""},     {"PS384", "RSA", ""},     {"PS512", "RSA", ""},
    {"ES256", "EC", "P-256"}, {"ES384", "EC", "P-384"}, {"ES512", "EC", "P-521"},
};

// Matches the name exactly, case included. The pointer leads into the static table and stays
// valid; null means the algorithm is not accepted.
const Algorithm* FindAlgorithm(std::string_view name) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

struct HTTPAnswer {
  long status = 0;
  std::string body;
};

void GlobalInit() {
  // libcurl wants its global set-up done before other use, and sign-ins may run on several
  // threads, so the first caller does it and the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state that Fetch shares with its two curl callbacks. It lives on Fetch's stack, which
// outlasts the transfer.
struct Transfer {
  const platform::Context* ctx;
  std::string body;
  bool tooLarge = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The body arrives in pieces, so the limit is tested before each is added: with 1,048,000 bytes
  // held, a piece of 1,000 would make 1,049,000, over the 1,048,576 allowed. Returning less than
  // was offered makes curl abort, and tooLarge lets Fetch tell this from a network failure.
  if (t->body.size() + size * n > kMaxAnswer) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A result other than 0 makes curl abort the transfer, so a cancelled request does not have to
  // wait for the timeout.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// How a request proves the client: HTTP Basic, a bearer token, or nothing.
struct Credentials {
  // Sent as given; Exchange form-encodes both values before it passes them.
  std::string basicUser;
  std::string basicPassword;
  std::string bearer;
};

// One request; `form` (when not null) is posted as
// application/x-www-form-urlencoded. Redirects are not followed. A provider
// that cannot be reached throws ErrOIDCUnreachable.
HTTPAnswer Fetch(const platform::Context& ctx, const OIDCClientOptions& opts, const std::string& url,
                 const std::string* form, const Credentials& credentials = {}) {
  GlobalInit();
  // A context that has already ended throws here, before any connection is made.
  ctx.Check();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw platform::Error::Plain("http client unavailable");
  Transfer t{&ctx, {}, false};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its 3xx status, which the callers treat as a failure. The code, the
  // client secret and the bearer token therefore go only to the configured endpoint.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  auto timeout = opts.timeout;
  if (auto left = ctx.Remaining()) {
    // The shorter limit wins: with a timeout of 10,000 ms and 3,000 ms left in the context, curl
    // gets 3,000.
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  // At least 1, because curl reads 0 as no time limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this is switched off; without it OnProgress would
  // not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Zorvane/1.0 (+oidc)");
  curl_blob ca{};
  if (!opts.rootCertificatesPEM.empty()) {
    ca.data = const_cast<char*>(opts.rootCertificatesPEM.data());
    ca.len = opts.rootCertificatesPEM.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
  const std::string authorization = "Authorization: Bearer " + credentials.bearer;
  // release hands the list to curl_slist_append, which returns its head for reset to own again.
  // Resetting without the release would free the list that is being extended.
  if (!credentials.bearer.empty()) headers.reset(curl_slist_append(headers.release(), authorization.c_str()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (form) {
    // Setting the fields turns the request into a POST. curl keeps the pointer and does not copy
    // the text, so form has to live until the transfer is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  if (!credentials.basicUser.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, credentials.basicUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, credentials.basicPassword.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // The order of these checks picks the error. An ended context reports itself first; an oversized
  // body also leaves a curl error behind, so it is tested before the general case that would call
  // the provider unreachable.
  if (rc == CURLE_ABORTED_BY_CALLBACK) ctx.Check();
  if (t.tooLarge) throw platform::Error(ErrOIDCRefused, "answer too large");
  if (rc != CURLE_OK) throw platform::Error(ErrOIDCUnreachable, curl_easy_strerror(rc));
  HTTPAnswer a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(t.body);
  return a;
}

// A failure of the provider's own (5xx) is its not answering; anything else
// it answers instead of 200 is a refusal. `why`, the provider's error code
// when it gave one, follows the status in brackets.
[[noreturn]] void ThrowAnswered(const std::string& what, const HTTPAnswer& a, std::string_view why = {}) {
  std::string message = what + " answered " + std::to_string(a.status);
  if (!why.empty()) {
    message += " (";
    message += OIDCErrorCode(why);
    message += ")";
  }
  // A 503 becomes ErrOIDCUnreachable. A 400 whose error code is invalid_grant becomes
  // ErrOIDCRefused with "token endpoint answered 400 (invalid_grant)".
  throw platform::Error(a.status >= 500 ? ErrOIDCUnreachable : ErrOIDCRefused, std::move(message));
}

json::object ParseObject(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Thrown without a code of its own, so that each caller can decide what a bad answer means:
  // ParseAnswer makes it a refusal, verify a malformed payload.
  if (ec || !v.is_object()) throw platform::Error::Plain("answer is not a JSON object");
  return std::move(v.as_object());
}

// The provider's answer as a JSON object; an answer that is none is a
// refusal, named by `what` when it is not empty ("key set: ...").
json::object ParseAnswer(const std::string& text, std::string_view what) {
  try {
    return ParseObject(text);
  } catch (const platform::Error& e) {
    throw platform::Error(ErrOIDCRefused, what.empty() ? e.Message() : std::string(what) + ": " + e.Message());
  }
}

// A missing member and one that is not text both give an empty string, so callers that must tell
// them apart look at the value themselves.
std::string TextMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->as_string());
  return {};
}

std::string Escape(CURL* c, const std::string& s) {
  char* e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  // The text belongs to curl and has to go back through curl_free, after it was copied into out.
  curl_free(e);
  return out;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Owns the imported token, so that it is released on every way out of verify, the throwing ones
// included.
struct JWS {
  cjose_jws_t* jws = nullptr;
  ~JWS() {
    if (jws) cjose_jws_release(jws);
  }
};

// Owns one imported key; in the loop over the key set each is released before the next is tried.
struct JWK {
  cjose_jwk_t* jwk = nullptr;
  ~JWK() {
    if (jwk) cjose_jwk_release(jwk);
  }
};

int64_t NumericDate(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v.as_uint64(), INT64_MAX));
  // A fraction of a second is cut off: 1700000000.9 gives 1700000000.
  if (v.is_double()) return static_cast<int64_t>(v.as_double());
  throw platform::Error::Plain("time claim is not a number");
}

}  // namespace

// Makes text chosen by the provider fit for a log line: "bad code" becomes "bad\x20code". The
// limit counts bytes of the input, so an escaped result can reach 4 times 64 characters plus the
// dots.
std::string OIDCErrorCode(std::string_view code) {
  std::string out;
  for (char c : code.substr(0, kMaxOIDCErrorCode)) {
    // As a plain char a byte from 0x80 up may be negative, which would spoil both the range test
    // and the two hex digits.
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  if (code.size() > kMaxOIDCErrorCode) out += "...";
  return out;
}

std::shared_ptr<OIDCClient> OIDCClient::Discover(const platform::Context& ctx, OIDCSettings settings,
                                                 OIDCClientOptions options) {
  // make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<OIDCClient> c(new OIDCClient());
  c->settings_ = std::move(settings);
  c->options_ = std::move(options);
  // The slash is trimmed for this address only. The issuer itself is compared as configured, so a
  // trailing slash present on just one side fails the check below.
  std::string url = TrimSlash(c->settings_.IssuerURL) + "/.well-known/openid-configuration";
  HTTPAnswer a = Fetch(ctx, c->options_, url, nullptr);
  if (a.status != 200) throw platform::Error::Plain("discovery answered " + std::to_string(a.status));
  json::object doc = ParseObject(a.body);
  c->issuer_ = TextMember(doc, "issuer");
  // The document must speak for the issuer that was configured.
  if (c->issuer_ != c->settings_.IssuerURL) {
    throw platform::Error::Plain("issuer did not match the issuer returned by provider, expected \"" +
                                 c->settings_.IssuerURL + "\" got \"" + c->issuer_ + "\"");
  }
  c->authorizationEndpoint_ = TextMember(doc, "authorization_endpoint");
  c->deviceAuthorizationEndpoint_ = TextMember(doc, "device_authorization_endpoint");
  c->tokenEndpoint_ = TextMember(doc, "token_endpoint");
  c->jwksURI_ = TextMember(doc, "jwks_uri");
  c->userinfoEndpoint_ = TextMember(doc, "userinfo_endpoint");
  // These three are needed for every sign-in. The UserInfo endpoint may be missing, and
  // CompleteClaims then does nothing.
  if (c->authorizationEndpoint_.empty() || c->tokenEndpoint_.empty() || c->jwksURI_.empty()) {
    throw platform::Error::Plain("discovery document lacks an endpoint");
  }
  if (const json::value* methods = doc.if_contains("token_endpoint_auth_methods_supported");
      methods && methods->is_array()) {
    bool basic = false, post = false;
    for (const json::value& m : methods->as_array()) {
      if (m == "client_secret_basic") basic = true;
      if (m == "client_secret_post") post = true;
    }
    // The secret goes into the form only when the provider lists that method and not Basic. With
    // both listed, neither, or no list at all, Basic is used.
    c->postClientSecret_ = post && !basic;
  }
  // Needs jwksURI_ from the document and throws on failure, so a client that is returned has a key
  // set.
  c->FetchKeys(ctx);
  return c;
}

void OIDCClient::FetchKeys(const platform::Context& ctx) {
  HTTPAnswer a = Fetch(ctx, options_, jwksURI_, nullptr);
  if (a.status != 200) ThrowAnswered("key set", a);
  const json::object set = ParseAnswer(a.body, "key set");
  const json::value* keys = set.if_contains("keys");
  // verify takes "keys" as an array without checking again, so a set without one must not be
  // stored.
  if (!keys || !keys->is_array()) throw platform::Error(ErrOIDCRefused, "key set has no keys");
  // The lock is taken only after the download and the checks: other sign-ins are not held up by
  // the network, and a bad answer leaves the previous key set in place.
  std::lock_guard lock(keysMu_);
  keysJSON_ = a.body;
}

std::string OIDCClient::CodeChallenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    throw platform::Error::Plain("sha-256 unavailable");
  }
  // The challenge encodes the 32 raw bytes of the digest, not their hexadecimal form.
  return platform::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::string OIDCClient::AuthCodeURL(const std::string& state, const std::string& nonce,
                                    const std::string& verifier) const {
  // The parameters are appended to a parsed copy of the endpoint, so a query it already has is
  // kept.
  boost::urls::url u(authorizationEndpoint_);
  auto p = u.params();
  p.append({"client_id", settings_.ClientID});
  // Only the challenge travels through the browser. The verifier follows in Exchange, which lets
  // the provider tie the code to whoever started the flow.
  p.append({"code_challenge", CodeChallenge(verifier)});
  p.append({"code_challenge_method", "S256"});
  p.append({"nonce", nonce});
  p.append({"redirect_uri", settings_.RedirectURL});
  p.append({"response_type", "code"});
  p.append({"scope", "openid profile email"});
  p.append({"state", state});
  return std::string(u.buffer());
}

OIDCTokens OIDCClient::Exchange(const platform::Context& ctx, const std::string& code,
                                const std::string& verifier) const {
  GlobalInit();
  // This handle serves the escaping only; Fetch opens its own for the request.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> esc(curl_easy_init(), curl_easy_cleanup);
  if (!esc) throw platform::Error::Plain("http client unavailable");
  // redirect_uri has to be the same value that AuthCodeURL sent, or the provider refuses the code.
  std::string form = "grant_type=authorization_code&code=" + Escape(esc.get(), code) +
                     "&redirect_uri=" + Escape(esc.get(), settings_.RedirectURL) +
                     "&code_verifier=" + Escape(esc.get(), verifier);
  HTTPAnswer a;
  if (postClientSecret_) {
    form += "&client_id=" + Escape(esc.get(), settings_.ClientID) +
            "&client_secret=" + Escape(esc.get(), settings_.ClientSecret);
    a = Fetch(ctx, options_, tokenEndpoint_, &form);
  } else {
    // HTTP Basic takes the form-encoded id and secret.
    a = Fetch(ctx, options_, tokenEndpoint_, &form,
              {Escape(esc.get(), settings_.ClientID), Escape(esc.get(), settings_.ClientSecret), {}});
  }
  if (a.status < 200 || a.status > 299) {
    std::string why;
    try {
      // The error code is an extra: when the body is not JSON, why stays empty and the status
      // alone is reported.
      why = TextMember(ParseObject(a.body), "error");
    } catch (...) {
    }
    ThrowAnswered("token endpoint", a, why);
  }
  const json::object answer = ParseAnswer(a.body, "token endpoint");
  const json::value* id = answer.if_contains("id_token");
  if (!id || !id->is_string() || id->as_string().empty()) {
    // Service::handleOIDCCallback compares this text word for word to pass the error on without a
    // step in front, so the two have to change together.
    throw platform::Error(ErrOIDCRefused, "token response missing id_token");
  }
  return OIDCTokens{std::string(id->as_string()), TextMember(answer, "access_token")};
}

VerifiedIDToken OIDCClient::Verify(const platform::Context& ctx, const std::string& idToken, platform::Timestamp now) {
  try {
    return verify(ctx, idToken, now);
  } catch (const platform::Error& e) {
    // These say that the provider failed or the request ended, not that the token is bad, so they
    // keep their codes. What else verify throws becomes a refusal with the same message.
    if (e.Is(ErrOIDCRefused) || e.Is(ErrOIDCUnreachable) || e.Is(platform::ErrCanceled) ||
        e.Is(platform::ErrDeadlineExceeded)) {
      throw;
    }
    throw platform::Error(ErrOIDCRefused, e.Message());
  }
}

// Works from the outside in: the algorithm, then the signature, then the claims. No claim is read
// before the signature holds, and the failures thrown without a code get theirs in Verify.
VerifiedIDToken OIDCClient::verify(const platform::Context& ctx, const std::string& idToken, platform::Timestamp now) {
  cjose_err err{};
  JWS jws{cjose_jws_import(idToken.data(), idToken.size(), &err)};
  if (!jws.jws) throw platform::Error::Plain("malformed jwt");
  cjose_header_t* header = cjose_jws_get_protected(jws.jws);
  const char* algName = header ? cjose_header_get(header, CJOSE_HDR_ALG, &err) : nullptr;
  const Algorithm* alg = algName ? FindAlgorithm(algName) : nullptr;
  // Decided before any key is tried, so the token cannot bring in an algorithm outside the table.
  if (!alg) {
    throw platform::Error::Plain("signing algorithm not allowed: " + (algName ? OIDCErrorCode(algName) : "none"));
  }
  const char* kidText = header ? cjose_header_get(header, CJOSE_HDR_KID, &err) : nullptr;
  std::string kid = kidText ? kidText : "";

  // Tries every published key that fits the token; true when one verifies.
  // `known` tells whether a key with the token's id was published at all.
  auto tryKeys = [&](bool& known) {
    std::string keysJSON;
    {
      std::lock_guard lock(keysMu_);
      // Works on a copy, so the lock is not held during the signature checks and another thread
      // may replace the key set meanwhile.
      keysJSON = keysJSON_;
    }
    known = false;
    json::object set = ParseObject(keysJSON);
    for (const json::value& kv : set["keys"].as_array()) {
      if (!kv.is_object()) continue;
      const json::object& k = kv.as_object();
      // A token without a key id is tried against every key that fits.
      if (!kid.empty() && TextMember(k, "kid") != kid) continue;
      // Set before the filters below: a published key with the right id but the wrong use or type
      // counts as known, and reading the set again would not help.
      known = true;
      if (std::string use = TextMember(k, "use"); !use.empty() && use != "sig") continue;
      // The type and curve must be those of the token's algorithm, so an RSA key is not tried for
      // ES256. The key's own "use" and "alg" count only when present.
      if (TextMember(k, "kty") != alg->kty) continue;
      if (!alg->crv.empty() && TextMember(k, "crv") != alg->crv) continue;
      if (std::string ka = TextMember(k, "alg"); !ka.empty() && ka != alg->name) continue;
      std::string text = json::serialize(k);
      JWK jwk{cjose_jwk_import(text.data(), text.size(), &err)};
      // A key that cannot be imported is passed over, so one odd entry does not block the others.
      if (!jwk.jwk) continue;
      if (cjose_jws_verify(jws.jws, jwk.jwk, &err)) return true;
    }
    return false;
  };
  bool known = false;
  bool verified = tryKeys(known);
  if (!verified && !known) {
    // The provider may have rotated its keys since they were read. Tokens
    // that name made-up keys must not make every sign-in a read of the key
    // set, so it is read again at most every kKeysRefreshEvery.
    bool again = false;
    {
      std::lock_guard lock(keysMu_);
      const auto at = std::chrono::steady_clock::now();
      if (!keysRefreshedAt_ || at - *keysRefreshedAt_ >= kKeysRefreshEvery) {
        // Stamped under the lock and before the read, so of several threads only one reads, and a
        // failed read counts too. After a read at second 0, an unknown key at second 4 is refused
        // without one, and at second 10 the set is read again. The read in Discover does not
        // count.
        keysRefreshedAt_ = at;
        again = true;
      }
    }
    if (again) {
      FetchKeys(ctx);
      verified = tryKeys(known);
    }
  }
  if (!verified) throw platform::Error::Plain("failed to verify signature");

  uint8_t* plain = nullptr;
  size_t plainLen = 0;
  if (!cjose_jws_get_plaintext(jws.jws, &plain, &plainLen, &err)) throw platform::Error::Plain("malformed jwt payload");
  // The buffer belongs to the token object, so the payload is copied out of it.
  std::string payload(reinterpret_cast<const char*>(plain), plainLen);
  json::object claims;
  try {
    claims = ParseObject(payload);
  } catch (...) {
    throw platform::Error::Plain("malformed jwt payload");
  }
  if (TextMember(claims, "iss") != issuer_) throw platform::Error::Plain("id token issued by a different provider");
  // Starts as false, so a token without an audience, or with one that is neither text nor a list,
  // is refused.
  bool audienceOK = false;
  if (const json::value* aud = claims.if_contains("aud")) {
    if (aud->is_string()) {
      audienceOK = aud->as_string() == settings_.ClientID;
    } else if (aud->is_array()) {
      for (const json::value& a : aud->as_array()) {
        if (a.is_string() && a.as_string() == settings_.ClientID) audienceOK = true;
      }
      // With several audiences the token must name this client as its party.
      if (audienceOK && aud->as_array().size() > 1) {
        std::string azp = TextMember(claims, "azp");
        if (!azp.empty() && azp != settings_.ClientID) audienceOK = false;
      }
    }
  }
  if (!audienceOK) throw platform::Error::Plain("expected audience \"" + settings_.ClientID + "\"");
  const json::value* exp = claims.if_contains("exp");
  if (!exp) throw platform::Error::Plain("token has no expiry");
  int64_t nowSeconds = now.UnixSeconds();
  // The skew works in the token's favour at both ends. An exp of 1000 is accepted up to second
  // 1059 and refused from 1060; an nbf of 2000 is accepted from second 1940.
  if (NumericDate(*exp) + kSkewSeconds <= nowSeconds) throw platform::Error::Plain("token is expired");
  if (const json::value* nbf = claims.if_contains("nbf"); nbf && NumericDate(*nbf) - kSkewSeconds > nowSeconds) {
    throw platform::Error::Plain("token is not valid yet");
  }
  VerifiedIDToken out;
  out.Payload = std::move(payload);
  const json::value* nonce = claims.if_contains("nonce");
  // Only handed on here; handleOIDCCallback compares it with the nonce the flow started with. A
  // missing one stays empty.
  if (nonce && nonce->is_string()) out.Nonce = std::string(nonce->as_string());
  return out;
}

// Reads the ID token's payload and the UserInfo answer alike, so both follow the same rules. A
// null email or email_verified counts as absent, while a value of the wrong type is refused.
OIDCClaims OIDCClient::ParseClaims(const std::string& payload) {
  const json::object claims = ParseAnswer(payload, {});
  OIDCClaims c;
  const json::value* sub = claims.if_contains("sub");
  if (!sub || !sub->is_string() || sub->as_string().empty()) throw platform::Error(ErrOIDCRefused, "missing subject");
  c.Subject = std::string(sub->as_string());
  if (const json::value* email = claims.if_contains("email"); email && !email->is_null()) {
    if (!email->is_string()) throw platform::Error(ErrOIDCRefused, "email is not text");
    c.Email = std::string(email->as_string());
    c.HasEmail = true;
  }
  if (const json::value* v = claims.if_contains("email_verified"); v && !v->is_null()) {
    // Some providers write the flag as text.
    if (v->is_bool()) {
      c.EmailVerified = v->as_bool();
    } else if (*v == "true" || *v == "false") {
      // Only these two spellings are taken; "True" or "1" ends in the refusal below.
      c.EmailVerified = *v == "true";
    } else {
      throw platform::Error(ErrOIDCRefused, "email_verified is not a boolean");
    }
    c.HasEmailVerified = true;
  }
  return c;
}

void OIDCClient::CompleteClaims(const platform::Context& ctx, const std::string& accessToken,
                                OIDCClaims& claims) const {
  // The address and whether it is verified come from one answer, never one
  // from each: the ID token's when it says whether its address is verified.
  if (claims.HasEmailVerified || userinfoEndpoint_.empty() || accessToken.empty()) return;
  // Sends the access token as the bearer and leaves the Basic fields empty, so the client's secret
  // is not part of this request.
  HTTPAnswer a = Fetch(ctx, options_, userinfoEndpoint_, nullptr, {{}, {}, accessToken});
  if (a.status != 200) ThrowAnswered("userinfo", a);
  OIDCClaims more;
  try {
    more = ParseClaims(a.body);
  } catch (const platform::Error& e) {
    // ParseClaims names only the claim, so the source is put in front to tell this from a fault in
    // the ID token.
    throw platform::Error(ErrOIDCRefused, "userinfo: " + e.Message());
  }
  // An answer about anyone else must not lend its address to this sign-in.
  if (more.Subject != claims.Subject) throw platform::Error(ErrOIDCRefused, "userinfo is about another subject");
  if (claims.HasEmail) {
    // The token's address stands; UserInfo speaks for it only when it names
    // the same one, and a provider that names two is not believed at all.
    if (!more.HasEmail) return;
    if (more.Email != claims.Email) {
      throw platform::Error(ErrOIDCRefused, "the id_token and userinfo name different email addresses");
    }
  }
  // All four are taken over together. When the token named an address it equals this one, so only
  // the verified flag can change; when it named none, address and flag both come from UserInfo.
  claims.Email = more.Email;
  claims.HasEmail = more.HasEmail;
  claims.EmailVerified = more.EmailVerified;
  claims.HasEmailVerified = more.HasEmailVerified;
}

}  // namespace zorv::auth
