#pragma once
// Reading bank statements exported as CSV: the record reader, the preview of
// a file's header and first rows, the row reader that turns data rows into
// dated amounts under a column mapping, the money reader shared with PDF
// statements, and the date layouts of the reference-date notation.
//
// Everything here is a pure function of its input and needs nothing beyond
// the standard library and the platform's text and context helpers, so the
// fuzz target builds it on its own.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/imports/amount_side.hpp"
#include "internal/imports/readwork.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::imports {

// Which named columns of a CSV file hold what (JSON rules in imports.hpp).
struct ColumnMapping {
  std::string Date;
  std::string Amount;
  std::string Debit;
  std::string Credit;
  std::string Payee;
  std::string Memo;
  std::string Status;
  std::string ExcludeStatuses;  // comma-separated status values whose rows are left out
  std::string InstitutionColumn;
  std::string Institution;  // a fixed institution name for every section of an upload
  std::string AccountRefColumn;
  // The running balance after each row: the statement's closing balance is
  // its latest row's, its opening balance its earliest row's before that row.
  std::string Balance;
  // Beside one amount column, the column that says which way each amount
  // goes ("Dr" or "Cr", "D" or "C", "Debit" or "Credit").
  std::string Side;
  // The file has no header: its first line is a row, and its columns are
  // named by their place, "Column 1", "Column 2", ...
  bool FirstLineIsData = false;
};

// The name of the column at `index` (from 0) of a file without a header.
std::string placeName(size_t index);

// The amount sign conventions: one signed column, or debit and credit columns.
inline constexpr std::string_view kStandard = "standard";
inline constexpr std::string_view kDebitCredit = "debit_credit";
inline constexpr std::array<std::string_view, 2> ValidSignConventions{kStandard, kDebitCredit};
bool validSignConvention(std::string_view convention);

// The layout an upload uses when it names none.
inline constexpr std::string_view kDefaultDateLayout = "2006-01-02";

// ---- the record reader ----

// At most this many fields in one record: a record with more is malformed
// (its fields past the limit are read over, not kept), so a line of many
// empty fields costs no more memory than a few table rows.
inline constexpr size_t kCSVMaxFields = 10000;

// Separated records: the separator is a comma, a semicolon or a tab, the
// one the file's first lines hold most regularly (see guessSeparator); a
// field that begins with a double quote may hold separators, line breaks and
// doubled quotes (so may one that begins with =" as spreadsheets guard a
// cell, which is read as its quoted text); CR LF ends a line like LF; empty
// lines produce no record; nothing is trimmed; a UTF-8 byte-order mark at
// the start of the input is not part of the first field.
//
// A malformed record (a stray quote, more than kCSVMaxFields fields) is
// returned as kMalformed and reading goes on after it: after the line it
// went wrong on when it lay on one line; otherwise from the line after the
// one it started on, those lines it ran over being read as records that end
// on their own line. So a quote left open never hides the rows below it.
//
// One step of `work` per byte read and per field: at most kCSVStepsPerByte
// per byte of the input (the lines of a malformed record that ran over
// several are read twice).
class csvReader {
 public:
  csvReader(readWork& work, std::string_view input);
  enum class Status { kRecord, kEnd, kMalformed };
  // The next record into `fields`; after kMalformed, Error() says why.
  Status Next(std::vector<std::string>& fields);
  [[nodiscard]] const std::string& Error() const { return err_; }
  // The line of the input the last record returned starts on, counting from 1.
  [[nodiscard]] int RecordLine() const { return recordLine_; }
  [[nodiscard]] char Separator() const { return sep_; }

 private:
  // The next physical line with its line feed (CR LF read as LF); empty at the end.
  std::string_view readLine();
  // The record whose first line is `line`; `oneLine`: it may not run past that line.
  Status read(std::vector<std::string>& fields, std::string_view line, bool oneLine);
  readWork& work_;
  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 0;
  int recordLine_ = 0;
  size_t oneLineUntil_ = 0;  // records that start before this offset end on their own line
  std::string err_;
  char sep_ = ',';
};
// "commas", "semicolons" or "tabs".
std::string_view separatorName(char sep);

inline constexpr uint64_t kCSVStepsPerByte = 6;

// The field at `i`, or empty text when `i` is negative or past the end.
std::string_view fieldAt(const std::vector<std::string>& record, int i);
// Every field is blank after trimming.
bool isBlankRow(const std::vector<std::string>& record);

// ---- the table ----

// The records of a CSV statement from its header on. The header is the first
// record unless title lines stand above the table (records narrower than the
// ones that follow, blank ones included): those are left out.
class csvTable {
 public:
  // Whether a record would serve the caller as the header (its columns are there).
  using Usable = std::function<bool(const std::vector<std::string>&)>;
  // Throws platform::Error "read header row: ..." when no record can be read.
  // With `usable`, title lines are left out only when the first record would
  // not serve and the table's header would. `headerless`: every record is a
  // row, and the header is empty.
  csvTable(readWork& work, std::string_view content, const Usable& usable = {}, bool headerless = false);
  [[nodiscard]] const std::vector<std::string>& Header() const { return header_; }
  // The line of the file the header starts on, counting from 1.
  [[nodiscard]] int HeaderLine() const { return headerLine_; }
  // The next record after the header; after kMalformed, Error() says why.
  csvReader::Status Next(std::vector<std::string>& fields);
  [[nodiscard]] const std::string& Error() const { return err_; }
  [[nodiscard]] char Separator() const { return r_.Separator(); }

 private:
  csvReader r_;
  std::vector<std::vector<std::string>> ahead_;  // the records read to find the header
  size_t next_ = 0;
  csvReader::Status end_ = csvReader::Status::kRecord;  // how the reading ahead ended
  std::string err_;
  std::vector<std::string> header_;
  int headerLine_ = 1;
};

// ---- preview ----

struct csvSample {
  std::vector<std::string> headers;                           // trimmed
  std::optional<std::vector<std::vector<std::string>>> rows;  // up to 5, as read; none without data rows
  bool firstLineIsData = false;                               // the header reads as a row (readsAsRow)
};
// Whether a record reads as a transaction rather than as column names: a
// day in one field and an amount in another, where a header has names.
bool readsAsRow(const std::vector<std::string>& record);
// Throws platform::Error "read header row: ..." when the header cannot be read.
csvSample sniffCSV(readWork& work, std::string_view content);

// ---- rows ----

struct parsedRow {
  platform::Timestamp Date;  // midnight UTC
  int64_t AmountCents = 0;
  std::string Payee;
  std::optional<std::string> Memo;
  std::string AccountRef;
  std::optional<int64_t> BalanceCents;  // the balance column's value, when mapped and written
  int Line = 0;                         // its row number, as messages count rows
  // A Dr or Cr mark (or a side column) gave the amount's, the balance's side:
  // no sign setting turns it.
  bool Marked = false;
  bool BalanceMarked = false;
  // The file says which way the amount goes: a sign, a Dr or Cr mark, a
  // side column, a debit or credit column, or a file whose amounts carry
  // signs (its positive ones are then money in).
  bool Sided = true;
};

struct csvSkipped {
  std::string AccountRef;
  std::string Message;  // empty for an excluded row
  bool Excluded = false;
  // A line among the rows that is no transaction (a balance line such as
  // "CLOSING BALANCE", a total, a title or footer, the header again), and
  // no row that could not be read either; Message says which.
  bool NoTransaction = false;
};

// A balance line that gives the balance a statement opens at ("Opening
// balance" with its figure in the balance column).
struct printedOpening {
  std::string AccountRef;
  platform::Timestamp Date;
  int64_t BalanceCents = 0;
  bool Marked = false;  // a Dr or Cr mark gave its side
};

struct csvDetailed {
  std::vector<parsedRow> rows;
  std::vector<csvSkipped> skipped;
  std::vector<printedOpening> openings;
  std::string firstRef;  // the first non-empty account reference of the file
};
// Rows that could not be read are named one by one up to this many; the
// rest are counted in one last message, so a file of a few million
// unreadable lines does not take a hundred times its size in messages.
inline constexpr size_t kCSVRowMessages = 10000;

// Reads every data row. Whole-file failures (the header, a mapped column the
// header lacks) throw platform::Error; rows that cannot be read are skipped
// with their message, a malformed record too (reading goes on after it);
// past kCSVRowMessages of them, one message counts the rest. A
// mapping's column name matches with or without a byte-order mark before it.
// The context's error of `work` ends the reading when it comes first.
csvDetailed parseCSVDetailed(readWork& work, std::string_view content, const ColumnMapping& m, std::string_view layout,
                             std::string_view convention, bool invert);

struct csvParsed {
  std::vector<parsedRow> rows;
  std::vector<std::string> errors;  // the messages of rows that could not be read
  std::string firstRef;
  int64_t excluded = 0;  // balance lines are neither excluded nor errors
};
csvParsed parseCSV(readWork& work, std::string_view content, const ColumnMapping& m, std::string_view layout,
                   std::string_view convention, bool invert);

// platform::Quote(s) when its quoted part holds at most `chars` characters
// (an escape counts as the characters it is written with); otherwise as much
// of s as fits, quoted, followed by "…" after the closing quote.
std::string quoteAtMost(std::string_view s, size_t chars);
// At most how many characters of a field, or of the request's date format,
// a row's message quotes: a message per row stays short however long the
// text, and escaping it again for JSON at most doubles that.
inline constexpr size_t kQuotedChars = 40;

// The day in the date column at midnight UTC, or nullopt with `err` set
// ("missing date", "invalid date for format \"MM/DD/YYYY\"", the layout
// named as dateLayoutName names it).
std::optional<platform::Timestamp> parseDateField(const std::vector<std::string>& record, int i,
                                                  std::string_view layout, std::string& err);

// A money text as signed cents: "$1,234.56", "(12.34)", "12.34-", "-$5",
// "1,23,456.78"; empty text is 0. Nullopt for anything else ("invalid
// amount"), a decimal comma included.
std::optional<int64_t> parseAmountCents(std::string_view text);
// Whether a money text writes its decimal mark as a comma: a comma followed
// by one or two digits that end the number ("12,50", "-3,5"), or a comma
// after the decimal point ("1.234,56"). A comma that groups thousands is
// followed by more digits or by another separator ("1,000", "1,23,456.78").
bool decimalComma(std::string_view text);
// The words a refused amount with a decimal comma ends with.
inline constexpr std::string_view kDecimalCommaWords = ": the decimal mark must be a point";
// Whether a row's description is a statement's balance line ("Closing
// balance", "Balance brought forward") rather than a transaction.
bool isBalanceLine(std::string_view payee);
// Whether that line names the balance the statement opens at ("Opening
// balance"), not one carried over a page.
bool isOpeningLine(std::string_view payee);

// The "excludeStatuses" text as lower-case statuses; none for empty text.
std::optional<std::unordered_set<std::string>> parseExcludeStatuses(std::string_view text);

// ---- date layouts ----

// Reads `text` with a layout of the reference-date notation ("2006-01-02",
// "01/02/2006", "Jan 2, 2006", ...): the whole text must fit. Elements the
// layout lacks take their lowest value. A time of day on the 24-hour clock
// ("15:04:05", "15:04") is read and checked, and the day is what counts;
// layouts with other times, weekdays or zones read nothing.
std::optional<platform::Date> readDate(std::string_view layout, std::string_view text);
// A layout as the pages name it: each element by its letters ("01/02/2006"
// is "MM/DD/YYYY", "Jan 2, 2006" is "Mon D, YYYY"), the rest as written.
std::string dateLayoutName(std::string_view layout);

// ---- text ----

// Surrounding white space (ASCII and Unicode) removed.
std::string_view trimSpace(std::string_view s);
// Each character replaced by its simple lower-case mapping (bytes that are
// not UTF-8 stay as they are).
std::string lowerText(std::string_view s);

// Appends the UTF-8 of the character `r` (a scalar value) to `out`.
void appendRune(std::string& out, char32_t r);

}  // namespace zorv::imports
