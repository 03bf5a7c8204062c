/*
 * Pins down the JSON codec by encoding small described records and comparing the exact text, then
 * decoding text and comparing values or failures. The records at the top exercise rules such as an
 * unset list written as [] or two names that differ only in case; BOOST_DESCRIBE_STRUCT and
 * ZORV_JSON_RULES tell the codec their members and exceptions. Reader tests that expect a refusal
 * go through ErrorMessage, which also checks the error's kind. The last test compares a record
 * whose codec is defined separately with a twin that has none and expects identical outcomes.
 */
#include "internal/platform/values/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <limits>

namespace zorv::platform::testjson {

// The shape of the shared error body: one member always written, the others
// only when set.
struct ErrorBody {
  std::string error;
  std::string code;
  // Optional so that zero can be told from no count: OmitEmpty drops it when unset, yet an engaged
  // 0 is still written, whereas a plain 0 in openImportCount counts as empty.
  std::optional<int32_t> triesLeft;
  std::string openImportId;
  int64_t openImportCount = 0;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (error, code, triesLeft, openImportId, openImportCount))
ZORV_JSON_RULES(ErrorBody, json::OmitEmpty("code"), json::OmitEmpty("triesLeft"), json::OmitEmpty("openImportId"),
                json::OmitEmpty("openImportCount"))

struct Split {
  std::optional<Uuid> envelopeId;
  int64_t amountCents = 0;
};
BOOST_DESCRIBE_STRUCT(Split, (), (envelopeId, amountCents))

struct Txn {
  Uuid id;
  Date date;
  std::string payee;
  int64_t amountCents = 0;
  std::vector<Split> splits;
  // Same type as labels, but the ListAlways rule makes an unset tags write [] where an unset
  // labels writes null. Reading null still leaves tags unset.
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> labels;
  std::string memo;
  std::string type_;
  Timestamp createdAt;
  double rate = 0;
};
BOOST_DESCRIBE_STRUCT(Txn, (), (id, date, payee, amountCents, splits, tags, labels, memo, type_, createdAt, rate))
ZORV_JSON_RULES(Txn, json::ListAlways("tags"), json::NullIfEmpty("memo"), json::Rename("type_", "type"))

struct Update {
  // An absent Patch is skipped when written even without a rule and a null one writes null, while
  // the plain optional below writes null when unset.
  json::Patch<std::string> name;
  json::Patch<int32_t> statementDay;
  std::optional<bool> archived;
  // The non-empty default shows whether decoding touched the member: an absent key or a null must
  // leave "kept" in place.
  std::string note = "kept";
};
BOOST_DESCRIBE_STRUCT(Update, (), (name, statementDay, archived, note))

struct Ints {
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  uint8_t u8 = 0;
};
BOOST_DESCRIBE_STRUCT(Ints, (), (i32, i64, u32, u8))

struct TwoCases {
  int id = 0;
  int ID = 0;
};
BOOST_DESCRIBE_STRUCT(TwoCases, (), (id, ID))

struct Base {
  Uuid id;
};
BOOST_DESCRIBE_STRUCT(Base, (), (id))
struct Derived : Base {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Derived, (Base), (name))

struct Holder {
  json::Raw current;
  boost::json::value any;
  std::map<std::string, int> counts;
  std::unordered_map<std::string, int> loose;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (current, any, counts, loose))
ZORV_JSON_RULES(Holder, json::OmitEmpty("current"), json::OmitEmpty("any"))

// A list made only as it is written: the squares of 0 to n - 1.
struct Squares {
  int n = 0;
  // Lets OmitEmpty drop the member: at n = 0 squares disappears from WithSquares, while always,
  // which has no rule, still writes [].
  [[nodiscard]] bool empty() const { return n == 0; }
  void WriteJSON(json::Writer& w) const {
    w.BeginArray();
    for (int i = 0; i < n; ++i) w.Value(i * i);
    w.EndArray();
  }
};
struct WithSquares {
  std::string name;
  Squares squares;
  Squares always;
};
BOOST_DESCRIBE_STRUCT(WithSquares, (), (name, squares, always))
ZORV_JSON_RULES(WithSquares, json::OmitEmpty("squares"))

// A record whose codec is declared and compiled once (as a package does in
// its *_json.cpp), a twin of it that the codec compiles where it is used, and
// a record holding the declared one.
struct Declared {
  std::string name;
  std::optional<int32_t> count;
  std::vector<Split> splits;
};
BOOST_DESCRIBE_STRUCT(Declared, (), (name, count, splits))
ZORV_JSON_RULES(Declared, json::OmitEmpty("count"))
ZORV_JSON_CODEC(Declared);
ZORV_JSON_CODEC_DEFINE(Declared);

struct Twin {
  std::string name;
  std::optional<int32_t> count;
  std::vector<Split> splits;
};
BOOST_DESCRIBE_STRUCT(Twin, (), (name, count, splits))
ZORV_JSON_RULES(Twin, json::OmitEmpty("count"))

template <class T>
struct Holding {
  std::vector<T> items;
  std::optional<T> one;
};
BOOST_DESCRIBE_STRUCT(Holding<Declared>, (), (items, one))
BOOST_DESCRIBE_STRUCT(Holding<Twin>, (), (items, one))

namespace {

const Uuid kId = *Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// Runs f, which must throw an Error of the kind ErrInvalidRequestBody, and returns its message.
// The kind is checked here, so a caller that needs just the refusal may drop the result. When f
// returns normally, the test is marked failed and an empty string comes back.
std::string ErrorMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(ErrInvalidRequestBody)) << e.Message();
    return e.Message();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// Inputs holding a NUL need an explicit length, since a plain literal would end there: "nul\0x" is
// 5 bytes. Broken UTF-8 is replaced byte by byte, so E2 82 followed by x gives two U+FFFD and then
// the x itself.
TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"plain", R"("plain")"},
           {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
           {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
           {std::string("\n\r\t\b\f\x01\x1f\x7f\\", 9), R"("\n\r\t\b\f\u0001\u001f)"
                                                        "\x7f"
                                                        R"(\\")"},
           {std::string("nul\0x", 5), R"("nul\u0000x")"},
           {"caf\xc3\xa9 \xf0\x9f\x92\xb0 \xe2\x82\xac", "\"caf\xc3\xa9 \xf0\x9f\x92\xb0 \xe2\x82\xac\""},
           // Invalid UTF-8: every byte that starts no valid sequence becomes one U+FFFD.
           {"a\xff"
            "b",
            R"("a\ufffdb")"},
           {"\xc3", R"("\ufffd")"},  // truncated at the end
           {"\xe2\x82"
            "x",
            R"("\ufffd\ufffdx")"},                                 // truncated in the middle
           {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
           {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
       }) {
    EXPECT_EQ(json::Encode(in), out) << in;
  }
}

TEST(JsonWriter, OmitsOnlyEmptyMembersThatAskForIt) {
  EXPECT_EQ(json::Encode(ErrorBody{}), R"({"error":""})");
  ErrorBody e;
  e.error = "not found";
  EXPECT_EQ(json::Encode(e), R"({"error":"not found"})");
  e.error = "wrong code";
  e.code = "bad_code";
  e.triesLeft = 0;
  EXPECT_EQ(json::Encode(e), R"({"error":"wrong code","code":"bad_code","triesLeft":0})");
  e.code.clear();
  e.triesLeft.reset();
  e.openImportId = "x";
  e.openImportCount = 3;
  EXPECT_EQ(json::Encode(e), R"({"error":"wrong code","openImportId":"x","openImportCount":3})");
}

TEST(JsonWriter, WritesRecordsInDeclaredOrderWithTheirRules) {
  // createdAt counts microseconds from the Unix epoch: 1 709 294 400 seconds is
  // 2024-03-01T12:00:00Z, and the remaining 250 000 is a quarter second, written .25 without
  // trailing zeros. The empty memo becomes null through its NullIfEmpty rule.
  Txn t{.id = kId,
        .date = *Date::Parse("2024-02-29"),
        .payee = "Grocer & Sons",
        .amountCents = -1234,
        .splits = {{kId, -1000}, {std::nullopt, -234}},
        .tags = std::nullopt,
        .labels = std::nullopt,
        .memo = "",
        .type_ = "debit",
        .createdAt = Timestamp{1'709'294'400'250'000},
        .rate = 0.1};
  EXPECT_EQ(json::Encode(t),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"2024-02-29","payee":"Grocer \u0026 Sons",)"
            R"("amountCents":-1234,"splits":[{"envelopeId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("amountCents":-1000},{"envelopeId":null,"amountCents":-234}],"tags":[],"labels":null,)"
            R"("memo":null,"type":"debit","createdAt":"2024-03-01T12:00:00.25Z","rate":0.1})");
  t.splits.clear();
  t.tags = std::vector<std::string>{"a"};
  t.labels = std::vector<std::string>{};
  t.memo = "m";
  std::string out = json::Encode(t);
  EXPECT_NE(out.find(R"("splits":[],"tags":["a"],"labels":[],"memo":"m")"), std::string::npos) << out;
}

TEST(JsonWriter, Numbers) {
  EXPECT_EQ(json::Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::Encode(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(json::Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  struct Case {
    double in;
    std::string_view out;
  };
  // The expected digits are the shortest that read back to the same double. Plain notation holds
  // up to 1e20 and down to 0.000001, while 1e21 and 1.5e-7 switch to an exponent. Negative zero
  // keeps its sign.
  for (auto [in, out] : std::initializer_list<Case>{
           {0, "0"},
           {-0.0, "-0"},
           {1, "1"},
           {0.1, "0.1"},
           {1.0 / 3, "0.3333333333333333"},
           {123456789.125, "123456789.125"},
           {1e20, "100000000000000000000"},
           {1e21, "1e+21"},
           {1e-6, "0.000001"},
           {1.5e-7, "1.5e-7"},
           {-2.5e-300, "-2.5e-300"},
       }) {
    EXPECT_EQ(json::Encode(in), out);
  }
  // A float is written from its own precision; widened to double first, it would come out as
  // 0.10000000149011612.
  EXPECT_EQ(json::Encode(0.1f), "0.1");
  // JSON has no form for NaN or infinity, so encoding must throw, with ErrUnsupportedValue rather
  // than the reader's invalid body error.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    try {
      json::Encode(bad);
      ADD_FAILURE() << "encoded " << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(ErrUnsupportedValue));
    }
  }
}

TEST(JsonWriter, MapsSortKeysAndRawValuesPassThrough) {
  Holder h;
  // Keys sort by byte value, not alphabetically: B is 0x42 and comes before a at 0x61, and é
  // starts with 0xC3, so it follows z at 0x7A.
  h.counts = {{"b", 2}, {"a", 1}, {"B", 3}};
  h.loose = {{"z", 1}, {"m", 2}, {"a", 3}, {"\xc3\xa9", 4}};
  EXPECT_EQ(json::Encode(h), R"({"counts":{"B":3,"a":1,"b":2},"loose":{"a":3,"m":2,"z":1,"é":4}})");
  h.current = json::Raw::Of(R"( {"note" : "<b>", "n": [1, 2.5, null]} )");
  h.any = boost::json::value{{"k", "&"}};
  h.counts.clear();
  h.loose.clear();
  EXPECT_EQ(json::Encode(h),
            R"({"current":{"note":"\u003cb\u003e","n":[1,2.5,null]},"any":{"k":"\u0026"},"counts":{},"loose":{}})");
  EXPECT_THROW(json::Raw::Of("{"), Error);
}

TEST(JsonWriter, PatchAndInheritedMembers) {
  Update u;
  EXPECT_EQ(json::Encode(u), R"({"archived":null,"note":"kept"})");
  u.name = json::Patch<std::string>::Null();
  u.statementDay = 5;
  EXPECT_EQ(json::Encode(u), R"({"name":null,"statementDay":5,"archived":null,"note":"kept"})");
  Derived d;
  d.id = kId;
  d.name = "n";
  EXPECT_EQ(json::Encode(d), R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"n"})");
}

TEST(JsonWriter, StreamsThroughASink) {
  // One row takes 73 bytes, so the array is about 74 000 bytes against the 256 given to the
  // writer. More than 10 chunks is a loose bound that still rules out one big piece at the end.
  std::vector<Split> rows(1000, Split{kId, 12345});
  std::string streamed;
  int chunks = 0;
  json::Writer w(
      [&](std::string_view piece) {
        streamed += piece;
        ++chunks;
      },
      256);
  w.BeginArray();
  for (const auto& r : rows) w.Value(r);
  w.EndArray();
  // Hands the sink what the writer still holds; without it the tail could be missing from
  // streamed.
  w.Flush();
  EXPECT_EQ(streamed, json::Encode(rows));
  EXPECT_GT(chunks, 10);

  std::string out;
  json::Writer obj(out);
  obj.BeginObject();
  obj.Member("items", std::vector<int>{1, 2});
  obj.Key("k\"ey");
  obj.Value("v");
  obj.EndObject();
  EXPECT_EQ(out, R"({"items":[1,2],"k\"ey":"v"})");
}

TEST(JsonWriter, ATypeThatWritesItself) {
  EXPECT_EQ(json::Encode(WithSquares{"a", Squares{4}, Squares{1}}), R"({"name":"a","squares":[0,1,4,9],"always":[0]})");
  EXPECT_EQ(json::Encode(WithSquares{"b", {}, {}}), R"({"name":"b","always":[]})");
}

TEST(JsonReader, RoundTripsARecord) {
  // These values sit where precision or sign is easily lost: the lowest int64, a time one
  // microsecond before the epoch, and 1/3, which no finite decimal holds exactly.
  Txn t{.id = kId,
        .date = *Date::Parse("2024-02-29"),
        .payee = "Caf\xc3\xa9 <x>",
        .amountCents = std::numeric_limits<int64_t>::min(),
        .splits = {{kId, 1}, {std::nullopt, 2}},
        .tags = std::vector<std::string>{"a", "b"},
        .labels = std::nullopt,
        .memo = "m",
        .type_ = "credit",
        .createdAt = Timestamp{-1},
        .rate = 1.0 / 3};
  Txn back = json::Decode<Txn>(json::Encode(t));
  EXPECT_EQ(json::Encode(back), json::Encode(t));
  // Comparing text alone would miss a loss that encoding makes the same way on both sides, so
  // these members are compared as values too.
  EXPECT_EQ(back.amountCents, t.amountCents);
  EXPECT_EQ(back.rate, t.rate);
  EXPECT_EQ(back.createdAt, t.createdAt);
}

TEST(JsonReader, RefusesUnknownKeysAtAnyDepth) {
  EXPECT_NE(ErrorMessage([] { json::Decode<ErrorBody>(R"({"error":"x","extra":1})"); }).find("unknown field \"extra\""),
            std::string::npos);
  // The path names the list element holding the bad key, counted from 0. The empty object at index
  // 0 is accepted, since missing keys are no error, so the failure is at splits[1].
  EXPECT_EQ(ErrorMessage([] { json::Decode<Txn>(R"({"splits":[{},{"amountCents":1,"nope":2}]})"); }),
            R"(json: field "splits[1]": unknown field "nope")");
  // The member name is not a key when the record renames it.
  ErrorMessage([] { json::Decode<Txn>(R"({"type_":"x"})"); });
  auto lenient = json::Decode<ErrorBody>(R"({"error":"x","extra":{"deep":[1]}})", json::kLenient);
  EXPECT_EQ(lenient.error, "x");
}

TEST(JsonReader, MatchesKeysWithoutRegardToCasePreferringExact) {
  auto e = json::Decode<ErrorBody>(R"({"ERROR":"a","TriesLeft":2,"openimportcount":4})");
  EXPECT_EQ(e.error, "a");
  EXPECT_EQ(e.triesLeft, 2);
  EXPECT_EQ(e.openImportCount, 4);
  auto t = json::Decode<Txn>(R"({"TYPE":"debit"})");
  EXPECT_EQ(t.type_, "debit");
  auto two = json::Decode<TwoCases>(R"({"ID":2,"id":1})");
  EXPECT_EQ(two.id, 1);
  EXPECT_EQ(two.ID, 2);
  two = json::Decode<TwoCases>(R"({"id":1,"id":2})");
  EXPECT_EQ(two.id, 2);  // the last of a repeated key counts
  // Id matches neither name exactly, so the first declared member that fits without regard to case
  // takes it, and ID stays 0.
  two = json::Decode<TwoCases>(R"({"Id":7})");
  EXPECT_EQ(two.id, 7);
  EXPECT_EQ(two.ID, 0);
}

TEST(JsonReader, IntegersAreExactAndInRange) {
  // Each value is a bound of its type. Reading through a double would not do, as it cannot hold
  // 9223372036854775807 exactly.
  auto ok = json::Decode<Ints>(R"({"i32":-2147483648,"i64":9223372036854775807,"u32":4294967295,"u8":255})");
  EXPECT_EQ(ok.i32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(ok.i64, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ok.u32, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(ok.u8, 255);
  EXPECT_EQ(json::Decode<Ints>(R"({"i64":-9223372036854775808})").i64, std::numeric_limits<int64_t>::min());
  // A fraction or exponent is refused even when the value is whole, as in 1.0 and 1e2. The range
  // cases lie one past a bound, such as 256 for uint8_t, so wrapping or clamping would show.
  for (std::string_view bad : {
           R"({"i32":1.5})",
           R"({"i32":1.0})",
           R"({"i32":1e2})",
           R"({"i32":"5"})",
           R"({"i32":true})",
           R"({"i32":[1]})",
           R"({"i32":2147483648})",
           R"({"i32":-2147483649})",
           R"({"i64":9223372036854775808})",
           R"({"i64":-9223372036854775809})",
           R"({"u32":-1})",
           R"({"u8":256})",
       }) {
    std::string msg = ErrorMessage([&] { json::Decode<Ints>(bad); });
    EXPECT_NE(msg.find("field \""), std::string::npos) << bad << " -> " << msg;
  }
}

TEST(JsonReader, RefusesWrongTypes) {
  // Some cases have the right JSON type but an impossible value: 2023 has no 29 February, and
  // 1e400 is beyond a double. The last two are valid JSON whose top level is no object.
  for (std::string_view bad : {
           R"({"payee":5})",
           R"({"payee":{}})",
           R"({"splits":{}})",
           R"({"splits":[5]})",
           R"({"id":"not-a-uuid"})",
           R"({"id":7})",
           R"({"date":"2023-02-29"})",
           R"({"date":"2024-02-29T00:00:00Z"})",
           R"({"createdAt":"2024-02-29"})",
           R"({"rate":"0.5"})",
           R"({"rate":1e400})",
           R"({"tags":"a"})",
           R"([])",
           R"("text")",
       }) {
    ErrorMessage([&] { json::Decode<Txn>(bad); });
  }
  ErrorMessage([] { json::Decode<Update>(R"({"archived":"true"})"); });
}

TEST(JsonReader, ReadsTheAcceptedTextForms) {
  // The id comes in braces and upper case, and 13:00 at +01:00 is 12:00 UTC, the instant expected
  // below. A whole number is accepted for a double member.
  auto t = json::Decode<Txn>(
      R"({"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","createdAt":"2024-03-01T13:00:00+01:00","rate":2})");
  EXPECT_EQ(t.id, kId);
  EXPECT_EQ(t.createdAt, (Timestamp{1'709'294'400'000'000}));
  EXPECT_EQ(t.rate, 2.0);
}

TEST(JsonReader, TellsAbsentNullAndValueApart) {
  auto absent = json::Decode<Update>("{}");
  EXPECT_TRUE(absent.name.Absent());
  EXPECT_FALSE(absent.archived);
  EXPECT_EQ(absent.note, "kept");

  auto nulls = json::Decode<Update>(R"({"name":null,"statementDay":null,"archived":null,"note":null})");
  EXPECT_TRUE(nulls.name.IsNull());
  EXPECT_TRUE(nulls.statementDay.IsNull());
  EXPECT_FALSE(nulls.archived);
  EXPECT_EQ(nulls.note, "kept");  // null leaves a plain member as it was

  auto values = json::Decode<Update>(R"({"name":"","statementDay":0,"archived":false})");
  ASSERT_TRUE(values.name.HasValue());
  EXPECT_EQ(*values.name.value, "");
  EXPECT_EQ(values.statementDay.value, 0);
  // Compared with false rather than tested for truth: an unset optional is not equal to false, so
  // this also proves that a value was read.
  EXPECT_EQ(values.archived, false);

  Txn t;
  t.splits = {{kId, 1}};
  t.tags = std::vector<std::string>{"x"};
  // Null empties a list and unsets an optional even when the record already holds values, unlike
  // the plain string note, which keeps what it had.
  json::DecodeInto(R"({"splits":null,"tags":null})", t);
  EXPECT_TRUE(t.splits.empty());
  EXPECT_FALSE(t.tags);
}

TEST(JsonReader, RefusesMalformedOrTrailingText) {
  for (std::string_view bad : {"", "   ", "{", R"({"error":"x"} x)", R"({"error":"x"}{})", "{}}", R"({"error":"x",})",
                               "{\"error\":\"\xff\"}"}) {
    std::string msg = ErrorMessage([&] { json::Decode<ErrorBody>(bad); });
    EXPECT_EQ(msg.rfind("json: ", 0), 0u) << msg;
  }
  EXPECT_EQ(json::Decode<ErrorBody>(" {\"error\":\"x\"} \n").error, "x");
  // Reading only the first value leaves whatever follows unexamined.
  EXPECT_EQ(json::Decode<ErrorBody>(R"({"error":"x"} garbage)", json::kFirstValue).error, "x");
  EXPECT_EQ(json::Decode<ErrorBody>(R"({"error":"x"}{)", json::kFirstValue).error, "x");
  ErrorMessage([] { json::Decode<ErrorBody>("", json::kFirstValue); });
}

// One engine cuts text at a NUL and the other keeps it whole: text read
// from a request never holds one. Data read back (lenient) is taken as it is.
TEST(JsonReader, RefusesANulInTextUnlessLenient) {
  for (std::string_view bad : {R"({"error":"nul\u0000stack"})", R"({"error":"\u0000"})"}) {
    EXPECT_NE(ErrorMessage([&] { json::Decode<ErrorBody>(bad); }).find("NUL"), std::string::npos) << bad;
  }
  for (std::string_view bad : {R"({"counts":{"a\u0000b":1}})", R"({"loose":{"\u0000":1}})"}) {
    EXPECT_NE(ErrorMessage([&] { json::Decode<Holder>(bad); }).find("NUL"), std::string::npos) << bad;
  }
  EXPECT_EQ(json::Decode<ErrorBody>(R"({"error":"nul\u0000stack"})", json::kLenient).error,
            std::string("nul\0stack", 9));
  EXPECT_EQ(json::Decode<ErrorBody>(R"({"error":"nul\\u0000"})").error, "nul\\u0000");
}

TEST(JsonReader, KeepsRawAndAnyValues) {
  auto h = json::Decode<Holder>(R"({"current":{"a" : [1, "<"]},"any":[true,null],"loose":{"k":1}})");
  EXPECT_EQ(h.current.text, R"({"a":[1,"\u003c"]})");
  EXPECT_EQ(boost::json::serialize(h.any), "[true,null]");
  EXPECT_EQ(h.loose.at("k"), 1);
  ErrorMessage([] { json::Decode<Holder>(R"({"counts":{"a":"x"}})"); });
}

// Written and read through its one definition, a declared record gives the
// same text, values and failures as the codec compiled in place.
TEST(JsonDeclared, WritesAndReadsAsTheCodecInPlace) {
  const std::string texts[] = {
      R"({"name":"a<b","count":2,"splits":[{"envelopeId":null,"amountCents":5}]})",
      R"({"NAME":"x","splits":null})",
      "null",
      R"({"name":"a","splits":[{"amountCents":1.5}]})",
      R"({"name":"a","bogus":1})",
      "[1]",
  };
  // Text read into a record that already holds values, then written again;
  // a failure's message instead.
  auto outcome = [](const std::string& text, auto record) {
    try {
      json::DecodeInto(text, record);
    } catch (const Error& e) {
      return "failed: " + e.Message();
    }
    return json::Encode(record);
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(outcome(text, Declared{"old", 1, {{kId, 3}}}), outcome(text, Twin{"old", 1, {{kId, 3}}})) << text;
    // Repeats the text as two list elements and as the optional, so null gives
    // {"items":[null,null],"one":null}. Both codecs are thus also reached through containers.
    const std::string held = R"({"items":[)" + text + "," + text + R"(],"one":)" + text + "}";
    EXPECT_EQ(outcome(held, Holding<Declared>{}), outcome(held, Holding<Twin>{})) << held;
  }
  EXPECT_FALSE(json::Decode<std::optional<Declared>>("null").has_value());
  EXPECT_EQ(json::Decode<std::optional<Declared>>(R"({"name":"n"})").value().name, "n");
  const std::vector<Declared> list{{"a", std::nullopt, {}}, {"b", 7, {{std::nullopt, 0}}}};
  const std::vector<Twin> twins{{"a", std::nullopt, {}}, {"b", 7, {{std::nullopt, 0}}}};
  EXPECT_EQ(json::Encode(list), json::Encode(twins));
  std::string streamed;
  // At a size of 8 the output is cut into pieces within a single record, so the declared codec
  // must give the same text across those cuts.
  json::Writer w([&streamed](std::string_view chunk) { streamed += chunk; }, 8);
  w.Value(list);
  w.Flush();
  EXPECT_EQ(streamed, json::Encode(twins));
}

}  // namespace
}  // namespace zorv::platform::testjson
