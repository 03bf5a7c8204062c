// The JSON writer and reader on a list of 1,000 transaction-like records.

#include <benchmark/benchmark.h>

#include "internal/platform/values/json.hpp"

namespace zorv::platform::benchjson {

// Times the JSON codec on one shared set of 1,000 records. MakeRows builds the list before each
// timed loop; three benchmarks then write it, into a fresh string, a reused string or a counting
// sink, and the fourth parses its encoded text back into structs. Throughput is reported as JSON
// bytes and records per second.
struct Allocation {
  Uuid envelopeId;
  std::string envelopeName;
  int64_t amountCents = 0;
};
BOOST_DESCRIBE_STRUCT(Allocation, (), (envelopeId, envelopeName, amountCents))

struct Transaction {
  Uuid id;
  Uuid accountId;
  Date date;
  std::string payee;
  std::string memo;
  int64_t amountCents = 0;
  std::string status;
  std::optional<Uuid> transferId;
  std::vector<Allocation> allocations;
  int32_t version = 0;
  Timestamp createdAt;
  Timestamp updatedAt;
};
// The order here is the order of the keys in the output. A member missing from this list would not
// be written, and its key would be refused as unknown on reading.
BOOST_DESCRIBE_STRUCT(Transaction, (),
                      (id, accountId, date, payee, memo, amountCents, status, transferId, allocations, version,
                       createdAt, updatedAt))
ZORV_JSON_RULES(Transaction, json::OmitEmpty("memo"))

namespace {

std::vector<Transaction> MakeRows() {
  std::vector<Transaction> rows(1000);
  Date day = *Date::Parse("2024-01-01");
  Timestamp t{1'704'067'200'123'456};
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    r.id = Uuid::New();
    r.accountId = Uuid::New();
    r.date = day + static_cast<int32_t>(i % 365);
    r.payee = "Corner Grocery & Deli #" + std::to_string(i);
    // Two rows in three get an empty memo, which the OmitEmpty rule leaves out; the others hold
    // "<" and ">", so the escaping path runs too.
    r.memo = i % 3 == 0 ? "weekly shop <bulk>" : "";
    r.amountCents = -static_cast<int64_t>(1000 + i * 37);
    r.status = i % 2 ? "cleared" : "pending";
    // The other 900 rows keep an absent transferId, written as null because no rule covers it.
    if (i % 10 == 0) r.transferId = Uuid::New();
    // The second share is the remainder, so odd amounts still add up: -1037 splits into -518 and
    // -519.
    r.allocations = {{Uuid::New(), "Groceries", r.amountCents / 2},
                     {Uuid::New(), "Household", r.amountCents - r.amountCents / 2}};
    r.version = static_cast<int32_t>(i % 7);
    r.createdAt = t;
    r.updatedAt = Timestamp{t.micros + static_cast<int64_t>(i) * 1000};
  }
  return rows;
}

void BM_EncodeList(benchmark::State& state) {
  auto rows = MakeRows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Encode(rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_EncodeList);

// The same into a buffer that keeps its capacity: the codec's own cost, without
// the page faults of growing a fresh half-megabyte string each time.
void BM_EncodeListReusedBuffer(benchmark::State& state) {
  auto rows = MakeRows();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::EncodeTo(out, rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_EncodeListReusedBuffer);

void BM_StreamList(benchmark::State& state) {
  auto rows = MakeRows();
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    // The sink only counts bytes, so no full copy of the text is built.
    json::Writer w([&](std::string_view piece) { total += piece.size(); });
    w.BeginArray();
    for (const auto& r : rows) w.Value(r);
    w.EndArray();
    // The destructor does not flush; without this call the last partial chunk would be missing
    // from total.
    w.Flush();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_StreamList);

void BM_DecodeList(benchmark::State& state) {
  std::string text = json::Encode(MakeRows());
  for (auto _ : state) {
    auto rows = json::Decode<std::vector<Transaction>>(text);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // The literal must match the row count in MakeRows, since the rows themselves are not kept here.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_DecodeList);

}  // namespace
}  // namespace zorv::platform::benchjson
