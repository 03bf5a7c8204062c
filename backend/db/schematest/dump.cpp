/*
 * Turns the live schema of a test database into plain text that can be compared. DumpSchema gives
 * a detailed listing in the terms of one engine, while LogicalSchema gives sorted one-line facts
 * in a wording shared by Postgres and SQLite. Both choose a path from db.Engine(), read the
 * catalogue through db.Query and build strings, keeping no state between calls. Postgres can
 * describe its own constraints and indexes, whereas for SQLite the check constraints have to be
 * cut out of the stored CREATE TABLE text.
 */
#include "db/schematest/dump.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace zorv::db::schematest {

namespace {

// Left out of both outputs. It is pasted into SQL literals without going through Quote, so the
// name must not contain a single quote.
constexpr std::string_view kVersionTable = "zorv_schema_versions";

// A null cell becomes the text NULL and can no longer be told from a real "NULL" string, so code
// that cares about the difference tests the cell itself.
std::string Q(const Cell& c) { return c.value_or("NULL"); }

// Makes an SQL string literal by doubling each single quote, so that a'b becomes 'a''b'. Names
// need this because they are concatenated into the query text.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The text to find must not be empty, since an empty match is found at every position. Stepping
// past the inserted text keeps a replacement that contains the search text from being matched
// again.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Every query here carries an ORDER BY, so the text does not depend on the order in which the
// catalogue happens to return rows.
std::string DumpPostgres(TestDB& db) {
  std::string out;
  for (const auto& row : db.Query("SELECT extname FROM pg_extension WHERE extname <> 'plpgsql' ORDER BY extname")) {
    out += "extension " + Q(row[0]) + "\n";
  }
  Rows tables = db.Query(
      "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname");
  for (const auto& t : tables) {
    const std::string name = Q(t[0]);
    if (name == kVersionTable) continue;
    // The schema prefix makes the cast find the table in public whatever the search_path is.
    const std::string rel = Quote("public." + name) + "::regclass";
    out += "\ntable " + name + "\n";
    // System columns have attnum below 1, and dropped columns stay in pg_attribute with a flag, so
    // both are filtered out. The left join keeps columns that have no default.
    for (const auto& c : db.Query(
             "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_get_expr(d.adbin, d.adrelid) "
             "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
             "WHERE a.attrelid = " +
             rel + " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum")) {
      out += "  column " + Q(c[0]) + " " + Q(c[1]) + (Q(c[2]) == "t" ? " NOT NULL" : "");
      // Tests the cell and not Q(c[3]), so a column without a default differs from one declared
      // DEFAULT NULL.
      if (c[3]) out += " DEFAULT " + *c[3];
      out += "\n";
    }
    // Descending contype puts unique (u) first, then primary key (p), foreign key (f) and check
    // (c).
    for (const auto& c : db.Query("SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = " +
                                  rel + " ORDER BY contype DESC, conname")) {
      out += "  constraint " + Q(c[0]) + " " + Q(c[1]) + "\n";
    }
    // Indexes that back a constraint are skipped because the constraint line already covers them.
    // The conrelid test matters: a foreign key in another table also records the index it points
    // to in conindid, and would otherwise hide a plain unique index of this table.
    for (const auto& c : db.Query(
             "SELECT i.relname, pg_get_indexdef(x.indexrelid) FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
             "WHERE x.indrelid = " +
             rel +
             " AND NOT EXISTS (SELECT 1 FROM pg_constraint k "
             "WHERE k.conrelid = x.indrelid AND k.conindid = x.indexrelid) ORDER BY i.relname")) {
      // Drops the schema and the default access method, so "CREATE INDEX i ON public.t USING btree
      // (a)" becomes "CREATE INDEX i ON t (a)". Other methods stay visible.
      std::string def = ReplaceAll(ReplaceAll(Q(c[1]), " ON public.", " ON "), " USING btree", "");
      out += "  index " + def + "\n";
    }
  }
  // Views, sequences, triggers and functions are listed by name (the version
  // table's identity sequence and the extension's functions, the runner's and
  // pgcrypto's, are left out).
  for (const auto& row :
       db.Query("SELECT kind, name FROM ("
                "SELECT CASE c.relkind WHEN 'S' THEN 'sequence' WHEN 'v' THEN 'view' WHEN 'm' THEN 'view' "
                "ELSE 'relation ' || c.relkind::text END AS kind, c.relname::text AS name "
                "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = 'public' AND c.relkind NOT IN ('r', 'i') AND c.relname NOT LIKE '" +
                std::string(kVersionTable) +
                "%' "
                "UNION ALL SELECT 'function', p.proname::text FROM pg_proc p "
                "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public' "
                "AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass "
                "AND d.objid = p.oid AND d.deptype = 'e') "
                "UNION ALL SELECT 'trigger', t.tgname::text FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND NOT t.tgisinternal"
                ") o ORDER BY kind, name")) {
    // A relation kind without a word of its own shows its letter, so a partitioned table reads
    // "relation p" followed by its name.
    out += "\n" + Q(row[0]) + " " + Q(row[1]) + "\n";
  }
  return out;
}

// The columns of an SQLite index, in key order, joined by ", ".
std::string SQLiteIndexColumns(TestDB& db, const std::string& index) {
  std::vector<std::string> cols;
  for (const auto& c : db.Query("SELECT name FROM pragma_index_info(" + Quote(index) + ") ORDER BY seqno")) {
    cols.push_back(Q(c[0]));
  }
  return Join(cols, ", ");
}

// Gives the action the same case as the words LogicalPostgres writes. The unsigned char parameter
// matters because toupper is undefined for negative values.
std::string UpperAction(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return s;
}

// The foreign keys of an SQLite table, one "foreign key (...) references t
// (...) on delete ACTION" each, in the order the engine lists them.
std::vector<std::string> SQLiteForeignKeys(TestDB& db, const std::string& quoted_table) {
  std::map<int, std::vector<std::string>> from, to;
  std::map<int, std::string> ref, on_delete;
  for (const auto& f : db.Query("SELECT id, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(" +
                                quoted_table + ") ORDER BY id, seq")) {
    int id = std::stoi(Q(f[0]));
    ref[id] = Q(f[1]);
    from[id].push_back(Q(f[2]));
    to[id].push_back(Q(f[3]));
    on_delete[id] = UpperAction(Q(f[4]));
  }
  std::vector<std::string> fks;
  for (const auto& [id, table] : ref) {
    fks.push_back("foreign key (" + Join(from[id], ", ") + ") references " + table + " (" + Join(to[id], ", ") +
                  ") on delete " + on_delete[id]);
  }
  return fks;
}

std::string DumpSQLite(TestDB& db) {
  std::string out;
  // The escaped underscore is matched literally, so only names starting with "sqlite_", which the
  // engine reserves for itself, are left out.
  Rows tables = db.Query(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY name");
  for (const auto& t : tables) {
    const std::string name = Q(t[0]);
    if (name == kVersionTable) continue;
    const std::string quoted = Quote(name);
    out += "\ntable " + name + "\n";
    // Maps the 1-based position in the primary key to the column name; 0 marks a column outside
    // the key. Key order can differ from column order: for PRIMARY KEY (b, a) the map holds 1 to b
    // and 2 to a, and prints "primary key (b, a)" even if a is declared first.
    std::map<int, std::string> pk;
    for (const auto& c : db.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(" + quoted +
                                  ") ORDER BY cid")) {
      out += "  column " + Q(c[0]) + " " + Q(c[1]) + (Q(c[2]) == "1" ? " NOT NULL" : "");
      if (c[3]) out += " DEFAULT " + *c[3];
      out += "\n";
      if (Q(c[4]) != "0") pk[std::stoi(Q(c[4]))] = Q(c[0]);
    }
    if (!pk.empty()) {
      std::vector<std::string> cols;
      for (const auto& [_, col] : pk) cols.push_back(col);
      out += "  primary key (" + Join(cols, ", ") + ")\n";
    }
    std::vector<std::string> keys;
    // Origin u marks an index made by a UNIQUE constraint. Its name is generated, so the key
    // columns are printed instead, and sorting removes the effect of the order in which the
    // constraints were declared.
    for (const auto& ix : db.Query("SELECT name FROM pragma_index_list(" + quoted + ") WHERE origin = 'u'")) {
      keys.push_back("  unique (" + SQLiteIndexColumns(db, Q(ix[0])) + ")\n");
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) out += k;
    // Checks keep the order they have in the CREATE TABLE text, unlike the unique and foreign keys
    // around them.
    for (const auto& check : SQLiteChecks(Q(t[1]))) out += "  " + check + "\n";
    std::vector<std::string> fks = SQLiteForeignKeys(db, quoted);
    std::sort(fks.begin(), fks.end());
    for (const auto& f : fks) out += "  " + f + "\n";
    // Indexes the engine creates for constraints have null sql; those constraints are already
    // printed above.
    for (const auto& ix : db.Query("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = " + quoted +
                                   " AND sql IS NOT NULL ORDER BY name")) {
      // SQLite keeps the statement as it was typed, so line breaks and indentation are evened out.
      out += "  index " + CollapseSpace(Q(ix[0])) + "\n";
    }
  }
  // Views and triggers are listed by name.
  for (const auto& row :
       db.Query("SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger') ORDER BY type, name")) {
    out += "\n" + Q(row[0]) + " " + Q(row[1]) + "\n";
  }
  return out;
}

// Writes one fact per line, each starting with its table, in the wording LogicalSQLite uses. Any
// change of wording has to be made in both. The order is left to LogicalSchema, which sorts.
std::vector<std::string> LogicalPostgres(TestDB& db) {
  std::vector<std::string> lines;
  // Builds a subquery that turns an array of column numbers into names. WITH ORDINALITY keeps the
  // array order, so {3,1} gives the third column's name before the first's, as a composite key
  // requires.
  auto cols = [](std::string_view rel, std::string_view keys) {
    return "(SELECT string_agg(a.attname, ', ' ORDER BY k.ord) FROM unnest(" + std::string(keys) +
           ") WITH ORDINALITY AS k(attnum, ord) JOIN pg_attribute a ON a.attrelid = " + std::string(rel) +
           " AND a.attnum = k.attnum)";
  };
  const std::string tables =
      "SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND "
      "c.relkind = 'r' AND c.relname <> '" +
      std::string(kVersionTable) + "'";
  // The regclass text omits the schema when the table is visible through the search_path, which
  // gives the bare name that the SQLite lines start with. Types and defaults are not part of these
  // facts.
  for (const auto& r : db.Query("SELECT a.attrelid::regclass, a.attname, a.attnotnull FROM pg_attribute a WHERE "
                                "a.attrelid IN (" +
                                tables + ") AND a.attnum > 0 AND NOT a.attisdropped")) {
    lines.push_back(Q(r[0]) + " column " + Q(r[1]) + (Q(r[2]) == "t" ? " NOT NULL" : ""));
  }
  for (const auto& r : db.Query("SELECT con.conrelid::regclass, con.contype, " + cols("con.conrelid", "con.conkey") +
                                ", con.confrelid::regclass, " + cols("con.confrelid", "con.confkey") +
                                ", con.confdeltype FROM pg_constraint con WHERE con.conrelid IN (" + tables +
                                ") AND con.contype IN ('p', 'u', 'f')")) {
    const std::string type = Q(r[1]);
    if (type == "p") lines.push_back(Q(r[0]) + " primary key (" + Q(r[2]) + ")");
    if (type == "u") lines.push_back(Q(r[0]) + " unique (" + Q(r[2]) + ")");
    if (type == "f") {
      // Spells out the one-letter action code. Whatever is not c or n is written as NO ACTION, so
      // telling a further action apart needs its own branch.
      const std::string action = Q(r[5]) == "c" ? "CASCADE" : Q(r[5]) == "n" ? "SET NULL" : "NO ACTION";
      lines.push_back(Q(r[0]) + " foreign key (" + Q(r[2]) + ") references " + Q(r[3]) + " (" + Q(r[4]) +
                      ") on delete " + action);
    }
  }
  for (const auto& r : db.Query("SELECT x.indrelid::regclass, i.relname, x.indisunique FROM pg_index x JOIN pg_class i "
                                "ON i.oid = x.indexrelid WHERE x.indrelid IN (" +
                                tables +
                                ") AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conrelid = x.indrelid AND "
                                "k.conindid = x.indexrelid)")) {
    lines.push_back(Q(r[0]) + " index " + Q(r[1]) + (Q(r[2]) == "t" ? " UNIQUE" : ""));
  }
  // Checks are compared by count, because Postgres prints the expression in its own form while
  // SQLite keeps the typed text. Grouping yields no row for a table without checks, which matches
  // the checks > 0 test in LogicalSQLite.
  for (const auto& r : db.Query("SELECT conrelid::regclass, COUNT(*) FROM pg_constraint WHERE contype = 'c' AND "
                                "conrelid IN (" +
                                tables + ") GROUP BY conrelid")) {
    lines.push_back(Q(r[0]) + " checks " + Q(r[1]));
  }
  return lines;
}

std::vector<std::string> LogicalSQLite(TestDB& db) {
  std::vector<std::string> lines;
  Rows tables =
      db.Query("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  for (const auto& t : tables) {
    const std::string name = Q(t[0]);
    if (name == kVersionTable) continue;
    const std::string quoted = Quote(name);
    std::map<int, std::string> pk;
    for (const auto& c : db.Query("SELECT name, \"notnull\", pk FROM pragma_table_xinfo(" + quoted + ")")) {
      lines.push_back(name + " column " + Q(c[0]) + (Q(c[1]) == "1" ? " NOT NULL" : ""));
      if (Q(c[2]) != "0") pk[std::stoi(Q(c[2]))] = Q(c[0]);
    }
    std::vector<std::string> pk_cols;
    for (const auto& [_, col] : pk) pk_cols.push_back(col);
    if (!pk_cols.empty()) lines.push_back(name + " primary key (" + Join(pk_cols, ", ") + ")");
    // Origin c is an index from CREATE INDEX and u one from a UNIQUE constraint. Origin pk is
    // passed over because the key was already taken from the columns, which also covers an INTEGER
    // PRIMARY KEY that has no index.
    for (const auto& ix : db.Query("SELECT name, origin, \"unique\" FROM pragma_index_list(" + quoted + ")")) {
      if (Q(ix[1]) == "c") {
        lines.push_back(name + " index " + Q(ix[0]) + (Q(ix[2]) == "1" ? " UNIQUE" : ""));
      } else if (Q(ix[1]) == "u") {
        lines.push_back(name + " unique (" + SQLiteIndexColumns(db, Q(ix[0])) + ")");
      }
    }
    for (const auto& fk : SQLiteForeignKeys(db, quoted)) lines.push_back(name + " " + fk);
    size_t checks = SQLiteChecks(Q(t[1])).size();
    if (checks > 0) lines.push_back(name + " checks " + std::to_string(checks));
  }
  return lines;
}

}  // namespace

std::string LogicalSchema(TestDB& db) {
  auto lines = db.Engine() == EngineKind::Postgres ? LogicalPostgres(db) : LogicalSQLite(db);
  // Sorting in C++ compares bytes, so the result depends neither on catalogue order nor on a
  // database collation. A schema without tables gives a single newline.
  std::sort(lines.begin(), lines.end());
  return Join(lines, "\n") + "\n";
}

// A run of whitespace is only remembered, then written as one space before the next visible
// character. Leading and trailing runs therefore vanish, as do those just inside brackets: " ( a
// > 0 ) " becomes "(a > 0)".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char ch : s) {
    if (std::isspace(static_cast<unsigned char>(ch)) != 0) {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != '(' && ch != ')') out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

// Finds each CHECK keyword outside quotes, in any letter case, and returns it with its bracketed
// expression in source order. For "a INT cHeck  ( a > 0 )" the result is "CHECK (a > 0)".
std::vector<std::string> SQLiteChecks(std::string_view sql) {
  std::vector<std::string> checks;
  auto is_ident = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; };
  // Holds the quote character that is open, or 0 outside quotes. A doubled quote closes and at
  // once reopens the text, so it needs no special case.
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char ch = sql[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      continue;
    }
    // The length test comes first so that substr yields five characters. The neighbour tests here
    // and below demand a whole word, which rules out "precheck" and "check_sum".
    if (i + 5 > sql.size() || (i > 0 && is_ident(sql[i - 1]))) continue;
    std::string word(sql.substr(i, 5));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
    if (word != "CHECK" || (i + 5 < sql.size() && is_ident(sql[i + 5]))) continue;
    size_t open = i + 5;
    while (open < sql.size() && std::isspace(static_cast<unsigned char>(sql[open])) != 0) ++open;
    if (open >= sql.size() || sql[open] != '(') continue;
    int depth = 0;
    // Tracks quotes inside the expression so that brackets in a literal do not count. In "(a <>
    // ')' AND (b > 0))" the depth goes 1, 2, 1, 0 and the scan stops at the last bracket.
    char inner = 0;
    size_t end = open;
    for (; end < sql.size(); ++end) {
      char c = sql[end];
      if (inner != 0) {
        if (c == inner) inner = 0;
        continue;
      }
      if (c == '\'' || c == '"') inner = c;
      if (c == '(') ++depth;
      // The depth drops only on a closing bracket, and the break leaves end on the one that
      // matches open.
      if (c == ')' && --depth == 0) break;
    }
    // The scan reaches the end of the text only if the bracket was never closed; throwing avoids
    // returning a cut-off check.
    if (end >= sql.size()) throw std::runtime_error("unbalanced CHECK in: " + std::string(sql));
    checks.push_back("CHECK " + CollapseSpace(sql.substr(open, end - open + 1)));
    // Continues after the closing bracket, so the expression itself is not searched for the
    // keyword again.
    i = end;
  }
  return checks;
}

std::string DumpSchema(TestDB& db) { return db.Engine() == EngineKind::Postgres ? DumpPostgres(db) : DumpSQLite(db); }

}  // namespace zorv::db::schematest
