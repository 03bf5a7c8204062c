/*
 * Wraps a statement's text in a JSON request, posts it with libcurl and turns the answer into a
 * ProfileProposal. ProposePDFProfile drives the path: proposalRequestBody builds the body, libcurl
 * calls back into onBody and onProgress while the transfer runs, and parseProfileProposal decodes
 * the matching tool block. The two callbacks share one Exchange on the caller's stack, which
 * carries the answer and the reason for a stop back to the error mapping. Transport, status and
 * JSON failures go through callFailed and so share one prefix, while a missing tool call and
 * undecodable input have messages of their own.
 */
#include "internal/llm/llm.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <mutex>

#include "internal/platform/core/error.hpp"
#include "internal/platform/values/json.hpp"

namespace zorv::llm {

namespace {

// Sent as max_tokens in the request, so it bounds the length of the model's answer, not of the
// statement.
constexpr int kMaxTokens = 4096;
constexpr std::string_view kAPIVersion = "2023-06-01";
// An answer larger than this is no proposal.
constexpr size_t kMaxResponseBytes = 4 << 20;

// The system prompt. Its field names must stay equal to the keys in kRequired, since the schema
// built from them is what the model fills in. Every key is required there, so the text asks for ""
// or an empty object where the model has nothing to offer. The raw literal keeps the regex
// backslashes as typed, and it ends at the first closing parenthesis followed by a double quote,
// so the text must not contain that pair.
constexpr std::string_view kInstructions =
    R"(You are given the plain text of a credit-card or bank statement PDF. The text has already been extracted; page breaks are marked by line feeds. Propose RE2 regular expressions that a deterministic parser will use on this statement and on every future statement of the same format. Use RE2 syntax only: no lookahead, no lookbehind, no backreferences.

Propose these fields:
- name: a short human-readable label of the format, for example "Example Bank Visa".
- matcherPattern: matches this statement's text but would not match a statement from another bank. It recognises the format on future uploads; prefer a distinctive phrase near the statement date or the column headers.
- datePattern: exactly one capture group around the closing (ending) date of the statement.
- dateLayout: the layout of that date written as the reference date Monday January 2, 2006 would be printed, for example "01/02/2006" for month/day/four-digit year and "01/02/06" for a two-digit year.
- endingBalancePattern: exactly one capture group around the ending (new) balance; the capture includes the dollar sign and thousands separators, for example "$1,234.56" or "-$50.00".
- startingBalancePattern: the same for the previous (starting) balance, or "" when the statement does not clearly show one.
- accountRefPattern: exactly one capture group around the last four digits of the account number, or "" when you are not confident; a generic fallback exists.
- activityStartPattern: matches the column-header line just before the first real transaction row.
- activityEndPattern: matches a line that occurs once, right after the last real transaction row (for example a total line), so that exactly the transaction rows lie between the two patterns.
- transactionRowPattern: exactly four capture groups in this fixed order: two-digit month, two-digit day, payee or description, amount. The amount capture includes "$", the comma, and a leading "-" or "(" when the statement signs amounts. Anchor the pattern with ^ and $ around the whole trimmed line. Match an extra reference-number or posting-date column between the date and the description with a non-capturing group.
- signConvention: "signed" when each row's captured amount already shows credit versus charge; "sectioned" when every amount is a plain positive number and the sign follows from the section heading the row stands under.
- sectionSigns: only for "sectioned": each section heading exactly as printed on its own line, mapped to "credit" or "charge"; an empty object otherwise.
- skipZeroAmountRows: true when rows of the row shape carry a $0.00 amount that is no real transaction (for example an interest-charge line of $0.00); usually false.

Three worked examples from layouts that are already parsed, to show the precision wanted and the RE2-only rule:

Example card layout A (signed amounts):
  datePattern: Statement Date:\s*(\d{2}/\d{2}/\d{2})
  dateLayout: 01/02/06
  endingBalancePattern: New Balance:?\s*(-?\$?[\d,]+\.\d{2})
  transactionRowPattern: ^(\d{2})/(\d{2})\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})\b
  signConvention: signed

Example card layout B (sectioned, with extra card-suffix and posting-date columns):
  transactionRowPattern: ^(?:\d{4}\s+)?(\d{2})/(\d{2})\s+\d{2}/\d{2}\s+\S+\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})$
  signConvention: sectioned
  sectionSigns: {"Payments": "credit", "Purchases, Balance Transfers & Other Charges": "charge"}

Example card layout C (an extra reference-number column and zero-amount interest rows):
  transactionRowPattern: ^(\d{2})/(\d{2})\s+\S+\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})$
  skipZeroAmountRows: true

Call the propose_pdf_parsing_profile tool with your proposal. Base every pattern only on what actually stands in the text, never on a guessed layout.)";

// The one list behind both the properties and the required array of the schema. The names must
// match the JSON names that the header's rename rules give ProfileProposal, or a proposed value
// would not reach its field. The size is written out, so a new key needs the count raised as well.
constexpr std::array<std::string_view, 13> kRequired{"name",
                                                     "matcherPattern",
                                                     "datePattern",
                                                     "dateLayout",
                                                     "endingBalancePattern",
                                                     "startingBalancePattern",
                                                     "accountRefPattern",
                                                     "activityStartPattern",
                                                     "activityEndPattern",
                                                     "transactionRowPattern",
                                                     "signConvention",
                                                     "sectionSigns",
                                                     "skipZeroAmountRows"};

// Builds the JSON Schema of the tool input by walking kRequired twice, first for the types and
// then for the required list. A key without a branch of its own becomes a plain string, so a new
// field of another type needs its own case here.
boost::json::object inputSchema() {
  boost::json::object props;
  for (const auto key : kRequired) {
    if (key == "signConvention") {
      props[key] = {{"type", "string"}, {"enum", {"signed", "sectioned"}}};
    } else if (key == "sectionSigns") {
      // Headings differ from statement to statement, so no fixed keys can be listed;
      // additionalProperties accepts any key as long as its value is a string. The allowed values
      // "credit" and "charge" stand only in the prompt.
      props[key] = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
    } else if (key == "skipZeroAmountRows") {
      props[key] = {{"type", "boolean"}};
    } else {
      props[key] = {{"type", "string"}};
    }
  }
  boost::json::array required;
  for (const auto key : kRequired) required.emplace_back(key);
  boost::json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = std::move(required);
  return schema;
}

// State of one transfer, handed to both callbacks as their user pointer. ctx is borrowed and must
// outlive the transfer. curl_easy_perform runs the callbacks on the calling thread, so no lock is
// needed.
struct Exchange {
  const platform::Context* ctx = nullptr;
  std::string body;
  bool tooLarge = false;
};

// libcurl's write callback, called once for each piece of the body as it arrives. Returning a
// count other than size * n makes libcurl stop with a write error.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // Checked before the append, so the body never grows past the limit of 4194304 bytes. With
  // 4194300 bytes held, a piece of 4 still fits and a piece of 5 ends the transfer. The flag lets
  // the caller tell this stop from other write errors.
  if (ex->body.size() + size * n > kMaxResponseBytes) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

// Polled by libcurl during the transfer, also while no data flows. A nonzero result aborts with
// CURLE_ABORTED_BY_CALLBACK, which is how a cancelled context ends a call that is still waiting
// for its answer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

// Returns the error instead of throwing it, so each call site keeps its own throw.
platform::Error callFailed(std::string_view why) {
  return platform::Error::Plain("call anthropic messages api: " + std::string(why));
}

// Digs out error.message from a failed answer: {"error":{"message":"Overloaded"}} gives
// "Overloaded". A body that is not JSON or has another shape gives an empty string, because a
// proxy's HTML page must not hide the status being reported.
std::string apiError(const std::string& body) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(body, ec);
  if (!ec && v.is_object())
    if (const auto* err = v.as_object().if_contains("error"); err && err->is_object())
      if (const auto* msg = err->as_object().if_contains("message"); msg && msg->is_string())
        return std::string(msg->as_string());
  return {};
}

}  // namespace

// Serializing through Boost.JSON escapes the quotes, line breaks and control characters of the
// statement text, so it can be passed as it was extracted.
std::string proposalRequestBody(std::string_view model, std::string_view statementText) {
  boost::json::object tool;
  tool["name"] = kToolName;
  tool["description"] = "Propose a parsing profile for an unrecognized bank statement PDF format.";
  tool["input_schema"] = inputSchema();
  boost::json::object req;
  req["model"] = model;
  req["max_tokens"] = kMaxTokens;
  req["system"] = boost::json::array{boost::json::object{{"type", "text"}, {"text", kInstructions}}};
  req["messages"] = boost::json::array{boost::json::object{
      {"role", "user"},
      {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", statementText}}}}}};
  req["tools"] = boost::json::array{std::move(tool)};
  // Names the tool the model has to call; without it the model could answer in prose, which
  // ProposePDFProfile rejects.
  req["tool_choice"] = boost::json::object{{"type", "tool"}, {"name", kToolName}};
  return boost::json::serialize(req);
}

// Adds the stage to a decoding error, so that a value of the wrong type, such as "yes" for a
// boolean, is told apart from a failed call. The patterns are not compiled or checked here; the
// caller gets them as the model wrote them.
ProfileProposal parseProfileProposal(std::string_view rawInput) {
  ProfileProposal p;
  try {
    platform::json::DecodeInto(rawInput, p, platform::json::kLenient);
  } catch (const platform::Error& e) {
    throw platform::Error::Plain("unmarshal tool input: " + e.Message());
  }
  return p;
}

Client::Client(std::string apiKey, std::string model, ClientOptions opts)
    : apiKey_(std::move(apiKey)), model_(std::move(model)), opts_(std::move(opts)) {
  if (model_.empty()) model_ = std::string(kDefaultModel);
  // Global libcurl setup is process-wide, so the flag is shared by all clients and lets only the
  // first constructor run it, even when several threads build clients at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ProfileProposal Client::ProposePDFProfile(const platform::Context& parent, std::string_view statementText) const {
  // The derived context covers the whole call; both the timeout given to libcurl and the progress
  // callback work from it.
  const auto ctx = parent.WithTimeout(opts_.deadline);
  const std::string body = proposalRequestBody(model_, statementText);
  const std::string url = opts_.baseURL + "/v1/messages";
  const std::string keyHeader = "x-api-key: " + apiKey_;
  const std::string versionHeader = "anthropic-version: " + std::string(kAPIVersion);

  // The owning pointers release the handle and the header list on each of the throws below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) throw callFailed("cannot start a transfer");
  curl_slist* headers = nullptr;
  for (const auto* line : {keyHeader.c_str(), versionHeader.c_str(), "content-type: application/json"})
    headers = curl_slist_append(headers, line);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

  Exchange ex{&ctx, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // What is left of the context's time, not the configured deadline: a caller with 5 seconds to go
  // gets about 5000 ms even when the option says 60 seconds.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ctx.Remaining().value_or(std::chrono::milliseconds(opts_.deadline)));
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not go together with a
  // multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the key header goes to the configured host only; a 302 ends
  // below as a status error.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so body must stay alive and unchanged until the transfer is
  // over. Setting it also makes the request a POST.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // The progress callback is called only when NOPROGRESS is off, and off is not the default.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Zero would mean no timeout to libcurl, so time that has already run out becomes 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Goes first because the stop in onBody reaches this point as a plain write error, whose text
    // would not name the size.
    if (ex.tooLarge) throw callFailed("response too large");
    // A deadline can show in two ways: libcurl's own timer fires, or onProgress sees the context
    // done first. Cancelled() separates the second case from a caller's cancel, so both give the
    // same message.
    if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && !ctx.Cancelled() && ctx.Done()))
      throw callFailed("context deadline exceeded");
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw callFailed("context canceled");
    // The buffer holds the more specific text when libcurl wrote one; otherwise the general text
    // for the code is used.
    throw callFailed(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports success for any complete HTTP answer, so the status needs its own check. A 529
  // with a message becomes "status 529: Overloaded", without one just "status 529".
  if (status < 200 || status > 299) {
    const auto why = apiError(ex.body);
    throw callFailed("status " + std::to_string(status) + (why.empty() ? "" : ": " + why));
  }

  boost::system::error_code ec;
  const auto v = boost::json::parse(ex.body, ec);
  if (ec || !v.is_object()) throw callFailed("response is not a JSON object");
  const auto* content = v.as_object().if_contains("content");
  if (content && content->is_array()) {
    // Blocks of other types, such as text before the tool call, are passed over, and so are
    // malformed ones. The first matching block decides; later ones are not looked at.
    for (const auto& block : content->as_array()) {
      if (!block.is_object()) continue;
      const auto& b = block.as_object();
      const auto* type = b.if_contains("type");
      const auto* name = b.if_contains("name");
      if (!type || !name || !type->is_string() || !name->is_string()) continue;
      if (type->as_string() != "tool_use" || name->as_string() != kToolName) continue;
      const auto* input = b.if_contains("input");
      // The input arrives already parsed but the decoder takes text, so it is serialized again. A
      // block without input counts as an empty object.
      return parseProfileProposal(input ? boost::json::serialize(*input) : std::string("{}"));
    }
  }
  throw platform::Error::Plain("model response contained no " + std::string(kToolName) + " tool call");
}

}  // namespace zorv::llm
