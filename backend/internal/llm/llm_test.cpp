#include "internal/llm/llm.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "internal/llm/llm_testing.hpp"

namespace zorv::llm {
namespace {

using testing::MockAPI;
using testing::toolAnswer;

// An empty result means that nothing was thrown. Exceptions of other types pass through and fail
// the test by themselves.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::Error& e) {
    return e.Message();
  }
  return "";
}

TEST(LLMClient, SendsOneForcedToolCallAndReadsItsInput) {
  MockAPI api;
  // The input mixes the cases the decoder has to bear: a key in capitals, an unknown key, and
  // absent ones such as sectionSigns, which must come out empty.
  api.Answer(200, toolAnswer(R"({"name":"Example Card","MATCHERPATTERN":"Example","signConvention":"sectioned",)"
                             R"("skipZeroAmountRows":true,"somethingElse":1})"));
  // The empty model name makes the constructor fall back to the default, which the request is
  // checked for below.
  const Client client("test-key-123", "", ClientOptions{api.URL()});
  // Holds a two-byte and a four-byte UTF-8 character, line breaks and leading spaces, to show that
  // the text survives the JSON round trip unchanged.
  const std::string text = "Statement \u00e9 \xF0\x9F\x98\x80\n  line two\n";
  const auto p = client.ProposePDFProfile(platform::Context::Background(), text);
  EXPECT_EQ(p.Name, "Example Card");
  EXPECT_EQ(p.MatcherPattern, "Example");
  EXPECT_EQ(p.SignConvention, "sectioned");
  EXPECT_TRUE(p.SkipZeroAmountRows);
  EXPECT_TRUE(p.SectionSigns.empty());

  EXPECT_EQ(api.LastTarget(), "/v1/messages");
  EXPECT_EQ(api.LastHeaders().Get("x-api-key"), "test-key-123");
  EXPECT_FALSE(api.LastHeaders().Get("anthropic-version").empty());
  const auto req = boost::json::parse(api.LastBody()).as_object();
  EXPECT_EQ(req.at("model").as_string(), "claude-opus-5");
  EXPECT_EQ(req.at("max_tokens").as_int64(), 4096);
  EXPECT_EQ(req.at("tool_choice"), (boost::json::value{{"type", "tool"}, {"name", "propose_pdf_parsing_profile"}}));
  const auto& msgs = req.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].at("role").as_string(), "user");
  EXPECT_EQ(msgs[0].at("content").as_array().at(0).at("text").as_string(), text);
  const auto& tools = req.at("tools").as_array();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].at("name").as_string(), "propose_pdf_parsing_profile");
  const auto& schema = tools[0].at("input_schema").as_object();
  // Spelled out again instead of taken from the code under test, so that a renamed or dropped key
  // shows up. Arrays compare element by element, so the order counts too.
  boost::json::array wantRequired;
  for (const char* k : {"name", "matcherPattern", "datePattern", "dateLayout", "endingBalancePattern",
                        "startingBalancePattern", "accountRefPattern", "activityStartPattern", "activityEndPattern",
                        "transactionRowPattern", "signConvention", "sectionSigns", "skipZeroAmountRows"})
    wantRequired.emplace_back(k);
  EXPECT_EQ(schema.at("required").as_array(), wantRequired);
  EXPECT_EQ(schema.at("properties").at("signConvention"),
            (boost::json::value{{"type", "string"}, {"enum", {"signed", "sectioned"}}}));
  // Stands for the keys that take the default string branch of the schema.
  EXPECT_EQ(schema.at("properties").at("datePattern"), (boost::json::value{{"type", "string"}}));
  const auto system = req.at("system").as_array().at(0).at("text").as_string();
  EXPECT_NE(system.find("RE2"), boost::json::string::npos);
}

TEST(LLMClient, FailuresOfTheCall) {
  // The stand-in answers at once, except to the call past its deadline: that
  // answer it holds until it goes away, long after the call has given up. So
  // only that call has a short deadline, and a slow machine meets none.
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool held;
    // The start of the expected message, not all of it: for the wrong input type the decoder's own
    // words follow the prefix.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text only",
       200,
       R"({"content":[{"type":"text","text":"I cannot."}]})",
       false,
       "model response contained no propose_pdf_parsing_profile tool call"},
      {"wrong input type", 200, toolAnswer(R"({"skipZeroAmountRows":"yes"})"), false, "unmarshal tool input: "},
      {"service error",
       529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       false,
       "call anthropic messages api: status 529: Overloaded"},
      {"not JSON", 200, "<html>", false, "call anthropic messages api: response is not a JSON object"},
      {"past the deadline", 200, toolAnswer("{}"), true, "call anthropic messages api: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    MockAPI api;
    api.Answer(c.status, c.body, c.held ? std::chrono::hours(1) : std::chrono::milliseconds{});
    ClientOptions options{api.URL()};
    // 200 ms against an answer held for an hour, so the deadline wins by a wide margin. The other
    // cases keep the default of 60 seconds.
    if (c.held) options.deadline = std::chrono::milliseconds(200);
    const Client client("secret-key-xyz", "m", options);
    const auto got = errorOf([&] { client.ProposePDFProfile(platform::Context::Background(), "text"); });
    EXPECT_TRUE(got.starts_with(c.want) && !got.empty()) << c.name << ": " << got;
    // The key must not turn up in an error text, since such messages may end up in logs.
    EXPECT_EQ(got.find("secret-key-xyz"), std::string::npos) << c.name;
  }

  MockAPI api;
  // The delay keeps the answer from arriving before libcurl has asked the progress callback, which
  // sees the cancelled context and aborts. It is far below the default deadline, so the timeout
  // cannot be the cause.
  api.Answer(200, toolAnswer("{}"), std::chrono::milliseconds(1500));
  const Client client("k", "m", ClientOptions{api.URL()});
  const auto ctx = platform::Context::Background().WithCancel();
  // Cancelled before the call starts, so the test needs no second thread and no timing of its own.
  // The message must then say canceled, not deadline exceeded, although both come through the same
  // abort.
  ctx.Cancel();
  EXPECT_EQ(errorOf([&] { client.ProposePDFProfile(ctx, "text"); }), "call anthropic messages api: context canceled");
}

}  // namespace
}  // namespace zorv::llm
