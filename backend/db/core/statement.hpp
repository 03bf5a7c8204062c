#pragma once
// A statement: one fixed SQL text whose first line is "-- name: X :kind".
// Declare statements constexpr so a malformed name line fails the build:
//   inline constexpr db::Statement kGetItem{"-- name: GetItem :one\nSELECT ...\n"};

#include <stdexcept>
#include <string_view>

namespace zorv::db {

enum class Kind { One, Many, Exec, ExecRows, BatchOne, BatchExec };

constexpr std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::One:
      return "one";
    case Kind::Many:
      return "many";
    case Kind::Exec:
      return "exec";
    case Kind::ExecRows:
      return "execrows";
    case Kind::BatchOne:
      return "batchone";
    case Kind::BatchExec:
      return "batchexec";
  }
  return "";
}

class Statement {
 public:
  constexpr Statement(std::string_view text) : text_(text) {  // NOLINT: implicit from a literal on purpose
    constexpr std::string_view prefix = "-- name: ";
    if (!text.starts_with(prefix)) throw std::invalid_argument("statement must begin with \"-- name: \"");
    auto eol = text.find('\n');
    if (eol == std::string_view::npos || !text.ends_with('\n') ||
        text.substr(eol).find_first_not_of(" \t\r\n") == std::string_view::npos) {
      throw std::invalid_argument("statement must have SQL after its name line and end with a newline");
    }
    std::string_view line = text.substr(prefix.size(), eol - prefix.size());
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0)
      throw std::invalid_argument("statement name line needs a name and a kind");
    name_ = line.substr(0, sp);
    for (char c : name_) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) throw std::invalid_argument("statement name must be an identifier");
    }
    std::string_view k = line.substr(sp + 1);
    bool found = false;
    for (Kind kind : {Kind::One, Kind::Many, Kind::Exec, Kind::ExecRows, Kind::BatchOne, Kind::BatchExec}) {
      if (k.size() == KindName(kind).size() + 1 && k[0] == ':' && k.substr(1) == KindName(kind)) {
        kind_ = kind;
        found = true;
      }
    }
    if (!found)
      throw std::invalid_argument("statement kind must be one of :one :many :exec :execrows :batchone :batchexec");
    has_slice_ = text.find("/*SLICE:") != std::string_view::npos;
  }

  [[nodiscard]] constexpr std::string_view Text() const { return text_; }
  [[nodiscard]] constexpr std::string_view Name() const { return name_; }
  [[nodiscard]] constexpr Kind GetKind() const { return kind_; }
  // True when the text holds a list marker "/*SLICE:name*/?" (SQLite).
  [[nodiscard]] constexpr bool HasSlice() const { return has_slice_; }

 private:
  std::string_view text_;
  std::string_view name_;
  Kind kind_ = Kind::Exec;
  bool has_slice_ = false;
};

}  // namespace zorv::db
