#pragma once
// Values that travel between the program and the database.
//
// Parameters are bound as Arg views over the caller's fields (no copies), so
// an Arg is valid only during the call that binds it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/values/uuid.hpp"
#include "internal/platform/values/values.hpp"

namespace zorv::db {

// bytea / BLOB contents.
using Bytes = std::vector<std::uint8_t>;

struct Null {};

using Value = std::variant<Null, bool, int64_t, double, std::string_view, std::span<const std::uint8_t>, platform::Uuid,
                           platform::Date, platform::Timestamp, std::span<const platform::Uuid>,
                           std::span<const std::string>, std::span<const int64_t>>;

// True for the list alternatives (parameters only).
inline bool IsList(const Value& v) { return v.index() >= 9; }
size_t ListSize(const Value& v);

// One bound parameter: its field's snake-case name ("" for a lone value).
struct Arg {
  std::string_view name;
  Value value;
};

// A field name turned into its column name: BookID -> book_id,
// AmountCents -> amount_cents, AccessUrl -> access_url, Date_2 -> date_2, IDs -> ids.
std::string SnakeName(std::string_view field);

// Text forms shared by the engines.
// SQLite time text: "YYYY-MM-DD HH:MM:SS.mmm" in UTC (microseconds cut to milliseconds).
std::string SQLiteTimeText(platform::Timestamp t);
// PostgreSQL timestamp text sent as a parameter: "YYYY-MM-DD HH:MM:SS.ffffff+00".
std::string PgTimeText(platform::Timestamp t);
// Reads "YYYY-MM-DD[ T]HH:MM:SS[.f{1,9}][Z|+hh[:mm]|-hh[:mm]]"; no offset means UTC.
std::optional<platform::Timestamp> ParseTimeText(std::string_view s);

// PostgreSQL array literals for list parameters: {a,b} with quoted elements where needed.
std::string PgArrayText(const Value& list);

// SQLite list parameters: replaces the first "/*SLICE:<name>*/?" marker of `sql`
// by "?,?,..." (one per element) or "NULL" when the list is empty.
// Throws Error(ErrDatabase) when the marker is missing.
std::string ExpandSlice(std::string_view sql, std::string_view name, size_t count);
// The numbered form "/*SLICE:<name>*/?N" (N the list's own parameter number):
// every occurrence becomes "?first,?first+1,..." (one per element) or "NULL".
// Returns false (sql untouched) when the text holds no such marker.
bool ExpandNumberedSlice(std::string& sql, std::string_view name, size_t first, size_t count);

}  // namespace zorv::db
