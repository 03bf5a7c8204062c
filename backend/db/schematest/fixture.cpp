#include "db/schematest/fixture.hpp"

#include <stdexcept>

namespace zorv::db::schematest {

std::string Id(std::string_view name) {
  if (name.empty() || name.size() > 7) throw std::invalid_argument("fixture id name must have 1 to 7 characters");
  std::string hex;
  for (char ch : name) {
    static const char* digits = "0123456789abcdef";
    hex += digits[(static_cast<unsigned char>(ch) >> 4) & 0xf];
    hex += digits[static_cast<unsigned char>(ch) & 0xf];
  }
  hex.insert(0, 15 - hex.size(), '0');
  return "00000000-0000-4000-8" + hex.substr(0, 3) + "-" + hex.substr(3, 12);
}

std::string Sub(std::string_view sql) {
  std::string out;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '{') {
      auto end = sql.find('}', i);
      if (end == std::string_view::npos) throw std::invalid_argument("unclosed { in fixture SQL");
      out += "'" + Id(sql.substr(i + 1, end - i - 1)) + "'";
      i = end;
    } else {
      out += sql[i];
    }
  }
  return out;
}

void EngineTest::SetUp() {
  if (Postgres() && PostgresURL().empty()) {
    if (PostgresRequired()) {
      FAIL() << "ZORV_TEST_DATABASE_URL is not set and PostgreSQL is required (ZORV_CI_REQUIRE_POSTGRES=1)";
    }
    GTEST_SKIP() << "no PostgreSQL cluster (ZORV_TEST_DATABASE_URL is not set)";
  }
  db_ = Postgres() ? NewPostgresDB() : NewSQLiteDB();
}

void EngineTest::Run(std::string_view sql) {
  try {
    db_->Exec(Sub(sql));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\nin: " << sql;
  }
}

std::string EngineTest::Text(std::string_view sql) {
  Cell v = db_->Scalar(Sub(sql));
  return v.value_or("<null>");
}

int64_t EngineTest::Count(std::string_view sql) { return std::stoll(Text(sql)); }

std::string EngineParamName(const ::testing::TestParamInfo<EngineKind>& info) {
  return std::string(EngineName(info.param));
}

}  // namespace zorv::db::schematest
