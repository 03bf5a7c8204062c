// The row records against the final schema of each engine: one record per
// table, one field per column, named so that binding by name finds it, with
// the column's type and nullability.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <map>
#include <type_traits>

#include "db/core/value.hpp"
#include "db/models/models.hpp"
#include "db/schematest/fixture.hpp"

namespace zorv::db::schematest {
namespace {

using namespace models;  // NOLINT: every row record

// Tells at compile time whether a field may hold NULL. Only the specialization for std::optional
// has `Inner`, so code that names it must test `value` first.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

// The column types a field type stands for, on PostgreSQL and on SQLite.
template <class T>
struct ColumnTypes;
// The same value is a native uuid on PostgreSQL and plain text on SQLite, so each engine has its
// own list.
template <>
struct ColumnTypes<platform::Uuid> {
  static constexpr std::string_view pg[] = {"uuid"};
  static constexpr std::string_view lite[] = {"TEXT"};
};
// A std::string field may stand for a jsonb column too; on SQLite both are declared TEXT.
template <>
struct ColumnTypes<std::string> {
  static constexpr std::string_view pg[] = {"text", "jsonb"};
  static constexpr std::string_view lite[] = {"TEXT"};
};
template <>
struct ColumnTypes<Bytes> {
  static constexpr std::string_view pg[] = {"bytea"};
  static constexpr std::string_view lite[] = {"BLOB"};
};
// Either declared type is accepted on SQLite.
template <>
struct ColumnTypes<bool> {
  static constexpr std::string_view pg[] = {"boolean"};
  static constexpr std::string_view lite[] = {"BOOLEAN", "INTEGER"};
};
// The two integer widths differ only on PostgreSQL. An int32_t field over a bigint column fails
// there, while on SQLite both are INTEGER and the mismatch goes unseen.
template <>
struct ColumnTypes<int32_t> {
  static constexpr std::string_view pg[] = {"integer"};
  static constexpr std::string_view lite[] = {"INTEGER"};
};
template <>
struct ColumnTypes<int64_t> {
  static constexpr std::string_view pg[] = {"bigint"};
  static constexpr std::string_view lite[] = {"INTEGER"};
};
template <>
struct ColumnTypes<platform::Date> {
  static constexpr std::string_view pg[] = {"date"};
  static constexpr std::string_view lite[] = {"TEXT"};
};
// The text must equal what format_type prints, modifier included: a column declared with precision
// 3 prints as "timestamp(3) with time zone" and would not match.
template <>
struct ColumnTypes<platform::Timestamp> {
  static constexpr std::string_view pg[] = {"timestamp with time zone"};
  static constexpr std::string_view lite[] = {"TEXT"};
};

// What one record field expects of its column. The views in `types` point at string literals of
// the ColumnTypes arrays, so copying a Field never leaves them dangling.
struct Field {
  std::string column;
  bool nullable = false;
  std::vector<std::string_view> types;
};

// Copies the array of the engine under test. The primary ColumnTypes template has no definition,
// so a record field of an unlisted type stops the build here instead of being skipped by the test.
template <class T>
std::vector<std::string_view> TypesOf(bool postgres) {
  if (postgres) return {std::begin(ColumnTypes<T>::pg), std::end(ColumnTypes<T>::pg)};
  return {std::begin(ColumnTypes<T>::lite), std::end(ColumnTypes<T>::lite)};
}

// Walks the public members that Boost.Describe knows for Record, in the order they were described,
// and turns each into a Field. That order matters, because the PostgreSQL case compares it with
// the column order. Members of a base class are not included, since mod_inherited is not asked
// for.
template <class Record>
std::vector<Field> Fields(bool postgres) {
  std::vector<Field> out;
  boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>([&](auto d) {
    using M = std::remove_cvref_t<decltype(std::declval<Record&>().*d.pointer)>;
    // The branch must be `if constexpr`, as `Inner` does not exist for a plain type. A
    // std::optional<int64_t> member becomes nullable with {"bigint"} on PostgreSQL; a plain
    // int64_t gives the same types but not nullable.
    if constexpr (IsOptional<M>::value) {
      out.push_back({SnakeName(d.name), true, TypesOf<typename IsOptional<M>::Inner>(postgres)});
    } else {
      out.push_back({SnakeName(d.name), false, TypesOf<M>(postgres)});
    }
  });
  return out;
}

// Pairs each record type with its table name. The record cannot be deduced from the string
// argument, so it is passed explicitly to the callable's templated operator(). A new pair also
// needs the count at the end of the test raised.
template <class F>
void ForEachTable(F&& f) {
  f.template operator()<Household>("households");
  f.template operator()<User>("users");
  f.template operator()<Book>("books");
  f.template operator()<Session>("sessions");
  f.template operator()<Invitation>("invitations");
  f.template operator()<EmailChangeRequest>("email_change_requests");
  f.template operator()<OidcIdentity>("oidc_identities");
  f.template operator()<SigninAttempt>("signin_attempts");
  f.template operator()<UserSecondFactor>("user_second_factors");
  f.template operator()<UserRecoveryCode>("user_recovery_codes");
  f.template operator()<RememberedBrowser>("remembered_browsers");
  f.template operator()<Account>("accounts");
  f.template operator()<Institution>("institutions");
  f.template operator()<AccountFavicon>("account_favicons");
  f.template operator()<InstitutionFavicon>("institution_favicons");
  f.template operator()<EnvelopeFavicon>("envelope_favicons");
  f.template operator()<StackFavicon>("stack_favicons");
  f.template operator()<Stack>("stacks");
  f.template operator()<Envelope>("envelopes");
  f.template operator()<EnvelopeAllocation>("envelope_allocations");
  f.template operator()<EnvelopeTransfer>("envelope_transfers");
  f.template operator()<EnvelopeAssignmentRule>("envelope_assignment_rules");
  f.template operator()<EnvelopeAssignmentRuleDismissal>("envelope_assignment_rule_dismissals");
  f.template operator()<BudgetLineItem>("budget_line_items");
  f.template operator()<Transaction>("transactions");
  f.template operator()<TransactionEnvelopeAllocation>("transaction_envelope_allocations");
  f.template operator()<TransactionSource>("transaction_sources");
  f.template operator()<Reconciliation>("reconciliations");
  f.template operator()<ImportBatch>("import_batches");
  f.template operator()<ImportStagedTransaction>("import_staged_transactions");
  f.template operator()<CsvImportProfile>("csv_import_profiles");
  f.template operator()<PdfImportProfile>("pdf_import_profiles");
  f.template operator()<AccountImportSignature>("account_import_signatures");
  f.template operator()<SimplefinConnection>("simplefin_connections");
  f.template operator()<SimplefinAccount>("simplefin_accounts");
  f.template operator()<SimplefinAccountOpening>("simplefin_account_openings");
  f.template operator()<SimplefinTransactionID>("simplefin_transaction_ids");
  f.template operator()<SimplefinSyncRun>("simplefin_sync_runs");
  f.template operator()<SimplefinSyncRunAccount>("simplefin_sync_run_accounts");
  f.template operator()<SimplefinHeldTransaction>("simplefin_held_transactions");
  f.template operator()<SimplefinReviewItem>("simplefin_review_items");
  f.template operator()<Receipt>("receipts");
  f.template operator()<ReceiptLineItem>("receipt_line_items");
  f.template operator()<ReceiptImage>("receipt_images");
  f.template operator()<Notification>("notifications");
  f.template operator()<NotificationDismissal>("notification_dismissals");
  f.template operator()<NotificationEmailAttempt>("notification_email_attempts");
  f.template operator()<UserNotificationPreference>("user_notification_preferences");
  f.template operator()<InstallSetting>("install_settings");
  f.template operator()<UserFeedbackPreference>("user_feedback_preferences");
  f.template operator()<SentCrashReport>("sent_crash_reports");
  f.template operator()<PhonePairing>("phone_pairings");
  f.template operator()<AccountBalance>("account_balances");
  f.template operator()<AccountBalanceChange>("account_balance_changes");
}

// The test body runs no migration itself, so the tables it inspects have to exist once SetUp
// returns.
class RecordTest : public EngineTest {
 protected:
  void SetUp() override { Open(true); }
};

// Reads each table's columns from the engine's catalog, then checks in both directions: every
// field must find a column of the right type and nullability, and the full name lists must be
// equal, which exposes columns without a field.
TEST_P(RecordTest, EveryTableHasARecordWhoseFieldsAreItsColumns) {
  size_t tables = 0;
  ForEachTable([&]<class Record>(std::string_view table) {
    ++tables;
    // The table's columns: name -> (type, nullable), and their order.
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, bool>> columns;
    const std::string sql =
        Postgres()
            ? "SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull FROM pg_attribute a "
              "WHERE a.attrelid = 'public." +
                  std::string(table) + "'::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"
            : "SELECT name, type, \"notnull\" = 0 FROM pragma_table_xinfo('" + std::string(table) + "') ORDER BY cid";
    for (const auto& row : db_->Query(sql)) {
      order.push_back(*row[0]);
      // Booleans arrive as text: PostgreSQL prints "t" or "f", and an SQLite comparison yields 1
      // or 0.
      bool nullable = *row[2] == "t" || *row[2] == "1";
      columns[*row[0]] = {*row[1], nullable};
    }
    auto fields = Fields<Record>(Postgres());
    std::vector<std::string> names;
    for (const auto& f : fields) {
      // Recorded before the look-up, so a field without a column also shows up in the list
      // comparison below.
      names.push_back(f.column);
      auto it = columns.find(f.column);
      if (it == columns.end()) {
        // A non-fatal failure followed by `continue` keeps `it` from being dereferenced at the end
        // of the map and lets the remaining fields be checked.
        ADD_FAILURE() << table << ": no column for field " << f.column;
        continue;
      }
      EXPECT_EQ(f.nullable, it->second.second) << table << "." << f.column << " nullability";
      // The type is compared as exact text, case included, so the lists above must spell each type
      // as the catalog returns it.
      EXPECT_NE(std::find(f.types.begin(), f.types.end(), it->second.first), f.types.end())
          << table << "." << f.column << " has type " << it->second.first;
    }
    // Records follow the PostgreSQL column order; SQLite differs in a few
    // tables and is read by name.
    if (Postgres()) {
      EXPECT_EQ(names, order) << table;
    } else {
      // Sorting drops the order but keeps duplicates, so two fields mapped to one column name
      // still make the lists differ.
      std::sort(names.begin(), names.end());
      std::sort(order.begin(), order.end());
      EXPECT_EQ(names, order) << table;
    }
  });
  // Guards the list in ForEachTable: a pair removed or added there without changing this number
  // fails the test.
  EXPECT_EQ(tables, 54u);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordTest, ::testing::Values(EngineKind::Postgres, EngineKind::SQLite),
                         EngineParamName);

}  // namespace
}  // namespace zorv::db::schematest
