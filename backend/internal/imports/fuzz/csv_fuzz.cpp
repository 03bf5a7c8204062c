// libFuzzer target of the CSV statement reader: any bytes, read under a
// mapping made from the file's own header, in both sign conventions, each
// reading in a bounded number of steps per byte, with the money and date
// readers over every field.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imports/csv.hpp"
#include "internal/imports/fuzz/check.hpp"
#include "internal/platform/core/error.hpp"

using namespace zorv::imports;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto checkSteps = [&](const readWork& work) {
    check(work.Steps() <= kCSVStepsPerByte * size, "more steps than the bound per byte");
  };

  readWork sniffing;
  try {
    const csvSample s = sniffCSV(sniffing, in);
    check(!s.rows || (!s.rows->empty() && s.rows->size() <= 5));
  } catch (const zorv::platform::Error&) {
  }
  checkSteps(sniffing);

  // The header names the columns of the mapping; every record is a row.
  readWork reading;
  csvReader r(reading, in);
  std::vector<std::string> header, record;
  if (r.Next(header) != csvReader::Status::kRecord) return 0;
  size_t records = 1;
  std::vector<std::vector<std::string>> sample;
  // A malformed record counts as a record: reading goes on after it.
  for (csvReader::Status st; (st = r.Next(record)) != csvReader::Status::kEnd; ++records) {
    check(record.size() <= kCSVMaxFields, "more fields than the limit");
    if (st == csvReader::Status::kRecord && sample.size() < 32) sample.push_back(record);
  }
  checkSteps(reading);
  const size_t n = header.size();
  auto name = [&](size_t i) { return std::string(trimSpace(header[i % n])); };
  ColumnMapping m;
  m.Date = name(0);
  m.Payee = name(1);
  m.Memo = name(2);
  m.Amount = name(n - 1);
  m.Debit = name(2);
  m.Credit = name(3);
  m.Status = name(1);
  m.ExcludeStatuses = "pending, void";
  m.AccountRefColumn = name(n > 1 ? n - 2 : 0);

  for (std::string_view layout : {"2006-01-02", "01/02/2006", "Jan 2, 2006"}) {
    for (std::string_view convention : {kStandard, kDebitCredit}) {
      for (bool invert : {false, true}) {
        readWork work;
        try {
          const csvDetailed d = parseCSVDetailed(work, in, m, layout, convention, invert);
          check(d.rows.size() + d.skipped.size() <= records);
        } catch (const zorv::platform::Error&) {
        }
        checkSteps(work);
      }
    }
  }
  for (const auto& rec : sample) {
    for (const auto& field : rec) {
      (void)parseAmountCents(field);
      (void)amountFault(field);
      for (std::string_view layout : {"2006-01-02", "1/2/2006", "January 2, 2006", "02/01/06"}) {
        (void)readDate(layout, trimSpace(field));
      }
      // The field as a layout.
      (void)readDate(field, "2024-03-07");
      (void)lowerText(field);
    }
  }
  return 0;
}
