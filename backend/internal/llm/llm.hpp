#pragma once
// The client of the Messages API that proposes a parsing profile for a
// statement layout: one call with one forced tool, whose input is the
// proposal. The API key travels only in its request header; neither the key
// nor the statement text is logged.

#include <boost/describe.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/core/context.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::llm {

inline constexpr std::string_view kDefaultModel = "claude-opus-5";
inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kToolName = "propose_pdf_parsing_profile";
inline constexpr std::chrono::seconds kCallDeadline{60};

struct ProfileProposal {
  std::string Name;
  std::string MatcherPattern;
  std::string DatePattern;
  std::string DateLayout;
  std::string EndingBalancePattern;
  std::string StartingBalancePattern;
  std::string AccountRefPattern;
  std::string ActivityStartPattern;
  std::string ActivityEndPattern;
  std::string TransactionRowPattern;
  std::string SignConvention;
  std::map<std::string, std::string> SectionSigns;
  bool SkipZeroAmountRows = false;
};
BOOST_DESCRIBE_STRUCT(ProfileProposal, (),
                      (Name, MatcherPattern, DatePattern, DateLayout, EndingBalancePattern, StartingBalancePattern,
                       AccountRefPattern, ActivityStartPattern, ActivityEndPattern, TransactionRowPattern,
                       SignConvention, SectionSigns, SkipZeroAmountRows))
ZORV_JSON_RULES(ProfileProposal, platform::json::Rename("Name", "name"),
                platform::json::Rename("MatcherPattern", "matcherPattern"),
                platform::json::Rename("DatePattern", "datePattern"),
                platform::json::Rename("DateLayout", "dateLayout"),
                platform::json::Rename("EndingBalancePattern", "endingBalancePattern"),
                platform::json::Rename("StartingBalancePattern", "startingBalancePattern"),
                platform::json::Rename("AccountRefPattern", "accountRefPattern"),
                platform::json::Rename("ActivityStartPattern", "activityStartPattern"),
                platform::json::Rename("ActivityEndPattern", "activityEndPattern"),
                platform::json::Rename("TransactionRowPattern", "transactionRowPattern"),
                platform::json::Rename("SignConvention", "signConvention"),
                platform::json::Rename("SectionSigns", "sectionSigns"),
                platform::json::Rename("SkipZeroAmountRows", "skipZeroAmountRows"))

struct ClientOptions {
  std::string baseURL = std::string(kDefaultBaseURL);  // tests point it at a loopback server
  std::chrono::milliseconds deadline = kCallDeadline;
};

class Client {
 public:
  Client(std::string apiKey, std::string model, ClientOptions opts = {});

  const std::string& Model() const { return model_; }

  // One call under the deadline (or the caller's, when sooner). Throws
  // platform::Error: "call anthropic messages api: ..." when the call fails,
  // "model response contained no propose_pdf_parsing_profile tool call",
  // "unmarshal tool input: ...".
  ProfileProposal ProposePDFProfile(const platform::Context& ctx, std::string_view statementText) const;

 private:
  std::string apiKey_;
  std::string model_;
  ClientOptions opts_;
};

// Reads the tool's input: keys matched without regard to case, unknown keys
// ignored, absent keys left empty.
ProfileProposal parseProfileProposal(std::string_view rawInput);

// The request body of a proposal call (exposed for the tests).
std::string proposalRequestBody(std::string_view model, std::string_view statementText);

}  // namespace zorv::llm
