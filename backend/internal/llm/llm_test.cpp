#include "internal/llm/llm.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "internal/platform/http/httpserver.hpp"

namespace zorv::llm {
namespace {

// A stand-in for the Messages API on loopback: one fixed answer, an optional
// delay, and the last request it saw.
class MockAPI {
 public:
  MockAPI() : server_(options(), [this](platform::ResponseWriter& w, platform::Request& r) { serve(w, r); }) {
    server_.Start();
  }
  ~MockAPI() { server_.Close(); }

  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status, body_ = std::move(body), delay_ = delay;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  platform::Headers LastHeaders() const {
    std::lock_guard lock(mu_);
    return headers_;
  }
  std::string LastTarget() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::string LastBody() const {
    std::lock_guard lock(mu_);
    return reqBody_;
  }

 private:
  static platform::HTTPServerOptions options() {
    platform::HTTPServerOptions o;
    o.bind = "127.0.0.1";
    o.port = "0";
    o.handler_threads = 2;
    return o;
  }
  void serve(platform::ResponseWriter& w, platform::Request& r) {
    int status = 0;
    std::string body;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lock(mu_);
      headers_ = r.headers, target_ = r.target, reqBody_ = r.ReadBody();
      status = status_, body = body_, delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{};
  platform::Headers headers_;
  std::string target_, reqBody_;
  platform::HTTPServer server_;
};

std::string toolAnswer(const std::string& input) {
  return R"({"id":"msg_1","type":"message","role":"assistant","content":[)"
         R"({"type":"text","text":"Here is my proposal."},)"
         R"({"type":"tool_use","id":"tu_1","name":"other_tool","input":{"name":"wrong"}},)"
         R"({"type":"tool_use","id":"tu_2","name":"propose_pdf_parsing_profile","input":)" +
         input + "}]}";
}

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
  api.Answer(200, toolAnswer(R"({"name":"Example Card","MATCHERPATTERN":"Example","signConvention":"sectioned",)"
                             R"("skipZeroAmountRows":true,"somethingElse":1})"));
  const Client client("test-key-123", "", ClientOptions{api.URL()});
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
  boost::json::array wantRequired;
  for (const char* k : {"name", "matcherPattern", "datePattern", "dateLayout", "endingBalancePattern",
                        "startingBalancePattern", "accountRefPattern", "activityStartPattern", "activityEndPattern",
                        "transactionRowPattern", "signConvention", "sectionSigns", "skipZeroAmountRows"})
    wantRequired.emplace_back(k);
  EXPECT_EQ(schema.at("required").as_array(), wantRequired);
  EXPECT_EQ(schema.at("properties").at("signConvention"),
            (boost::json::value{{"type", "string"}, {"enum", {"signed", "sectioned"}}}));
  EXPECT_EQ(schema.at("properties").at("datePattern"), (boost::json::value{{"type", "string"}}));
  const auto system = req.at("system").as_array().at(0).at("text").as_string();
  EXPECT_NE(system.find("RE2"), boost::json::string::npos);
}

TEST(LLMClient, FailuresOfTheCall) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text only",
       200,
       R"({"content":[{"type":"text","text":"I cannot."}]})",
       {},
       "model response contained no propose_pdf_parsing_profile tool call"},
      {"wrong input type", 200, toolAnswer(R"({"skipZeroAmountRows":"yes"})"), {}, "unmarshal tool input: "},
      {"service error",
       529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {},
       "call anthropic messages api: status 529: Overloaded"},
      {"not JSON", 200, "<html>", {}, "call anthropic messages api: response is not a JSON object"},
      {"past the deadline", 200, toolAnswer("{}"), std::chrono::milliseconds(1500),
       "call anthropic messages api: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    MockAPI api;
    api.Answer(c.status, c.body, c.delay);
    const Client client("secret-key-xyz", "m", ClientOptions{api.URL(), std::chrono::milliseconds(200)});
    const auto got = errorOf([&] { client.ProposePDFProfile(platform::Context::Background(), "text"); });
    EXPECT_TRUE(got.starts_with(c.want) && !got.empty()) << c.name << ": " << got;
    EXPECT_EQ(got.find("secret-key-xyz"), std::string::npos) << c.name;
  }

  MockAPI api;
  api.Answer(200, toolAnswer("{}"), std::chrono::milliseconds(1500));
  const Client client("k", "m", ClientOptions{api.URL()});
  const auto ctx = platform::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_EQ(errorOf([&] { client.ProposePDFProfile(ctx, "text"); }), "call anthropic messages api: context canceled");
}

}  // namespace
}  // namespace zorv::llm
