#pragma once
// A seeded generator of large books for tests and benchmarks. The same seed
// gives the same book apart from ids and creation times: accounts with an
// initial balance each, expenses split over envelopes, income, transfer pairs,
// monthly completed reconciliations on some accounts and an open one, stacks,
// direct funding, envelope transfers, budget lines, assignment rules, CSV and
// PDF import profiles, the import batches and staged rows of the transactions
// that came from files, bank identities, receipts with a small picture, an
// archived account and envelope; names are unique, payees numbered. Rows are
// written with multi-row inserts in one database transaction, so a hundred
// thousand transactions take seconds.

#include <cstdint>
#include <string>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/platform/core/context.hpp"
#include "internal/platform/values/uuid.hpp"

namespace zorv::ledger {

struct BookShape {
  uint64_t Seed = 1;
  // Transactions besides the initial balances, transfer legs counted one each.
  int Transactions = 100000;
  int Years = 10;  // from 1 January 2015
  int Accounts = 8;
  // Share of the transactions in the first account (its register is the large one).
  double FirstAccountShare = 0.3;
  // Accounts (the first ones) whose months are reconciled, all but the last month.
  int ReconciledAccounts = 2;
};

struct GeneratedBook {
  platform::Uuid Household;
  platform::Uuid Book;
  platform::Uuid User;
  std::string Email;
  platform::Uuid Income;                     // system envelope
  platform::Uuid Expense;                    // system envelope
  platform::Uuid DefaultStack;               // system stack, of Income and Expense
  std::vector<platform::Uuid> Stacks;        // the user's stacks
  std::vector<platform::Uuid> Envelopes;     // the user's envelopes
  platform::Uuid ArchivedEnvelope;           // archived, without activity
  std::vector<platform::Uuid> Accounts;      // the first holds FirstAccountShare of the rows
  platform::Uuid ArchivedAccount;            // archived, without transactions
  int64_t Transactions = 0;                  // rows written, initial balances included
  std::vector<int64_t> AccountTransactions;  // per account, same order as Accounts
};

// Writes a new household, user and book shaped by `shape` into `database`.
GeneratedBook GenerateBook(db::Database& database, const platform::Context& ctx, const BookShape& shape);

}  // namespace zorv::ledger
