// The OFX reader on files of n open tags followed by n close tags of another
// name, from 40 000 to 3 500 000 of each (the largest fills the 25 MB upload):
// the time per byte stays flat as the file grows. Beside them, statements of
// 5 000 and 50 000 lines as banks export them.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/imports/ofx.hpp"
#include "internal/platform/core/error.hpp"

namespace {

void BM_OFXUnmatchedCloseTags(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::string file = "OFXHEADER:100\n<OFX>";
  file.reserve(file.size() + 7 * n + 6);
  for (size_t i = 0; i < n; ++i) file += "<A>";
  for (size_t i = 0; i < n; ++i) file += "</B>";
  file += "</OFX>";
  for (auto _ : state) {
    zorv::imports::readWork work;
    try {
      zorv::imports::parseOFXStatements(work, file);
    } catch (const zorv::platform::Error&) {
      // the file holds no account
    }
    benchmark::DoNotOptimize(work.Steps());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_OFXUnmatchedCloseTags)
    ->Arg(40'000)
    ->Arg(200'000)
    ->Arg(3'500'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A bank statement of n lines in the SGML form, as banks export it: the
// time per line stays flat as the file grows.
void BM_OFXStatementLines(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::string file =
      "OFXHEADER:100\nDATA:OFXSGML\n\n<OFX><SIGNONMSGSRSV1><SONRS><STATUS><CODE>0<SEVERITY>INFO</STATUS><FI><ORG>Bank"
      "<FID>1</FI></SONRS></SIGNONMSGSRSV1><BANKMSGSRSV1><STMTTRNRS><TRNUID>1<STATUS><CODE>0<SEVERITY>INFO</STATUS>"
      "<STMTRS><CURDEF>USD<BANKACCTFROM><BANKID>9<ACCTID>55<ACCTTYPE>CHECKING</BANKACCTFROM><BANKTRANLIST>"
      "<DTSTART>20240101<DTEND>20241231\n";
  for (int i = 0; i < n; ++i) {
    file += "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240" + std::to_string(1 + i % 9) + "15120000[-5:EST]<TRNAMT>-" +
            std::to_string(i % 500) + "." + std::to_string(10 + i % 90) + "<FITID>" + std::to_string(900000 + i) +
            "<NAME>PAYEE " + std::to_string(i % 700) + "<MEMO>CARD PURCHASE</STMTTRN>\n";
  }
  file += "</BANKTRANLIST><LEDGERBAL><BALAMT>100.00<DTASOF>20241231</LEDGERBAL></STMTRS></STMTTRNRS></BANKMSGSRSV1>"
          "</OFX>\n";
  for (auto _ : state) {
    zorv::imports::readWork work;
    const auto statements = zorv::imports::parseOFXStatements(work, file);
    benchmark::DoNotOptimize(statements.front().Rows.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_OFXStatementLines)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
