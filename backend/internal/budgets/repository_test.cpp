// The store of budget line items on both engines, where its answers go
// beyond what the routes show.

#include "internal/budgets/repository.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/testing/dbtest.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::budgets {
namespace {

template <class E>
class BudgetsRepositoryTest : public dbtest::EngineTest<E> {};
ZORV_ENGINE_TEST_SUITE(BudgetsRepositoryTest);

// After a stale delete or update, only "no row" in the version read means the
// line is gone; any other failure of that read is a failure, not a 404.
TYPED_TEST(BudgetsRepositoryTest, OnlyAMissingRowMakesAStaleWriteNotFound) {
  seed::Seed rows(this->DB());
  const auto book = rows.NewBook();
  auto repo = NewRepository(this->DB());
  const Context ctx = Context::Background();
  BudgetLineItemParams p;
  p.EnvelopeID = book.Envelope;
  p.AmountCents = -100;
  p.PeriodValue = 1;
  p.PeriodUnit = "month";
  const Date start = Date::Parse("2024-01-01").value();
  const BudgetLineItem line =
      repo->Written(ctx, [&](Write& w) { return w.Create(book.ID, p, start, std::nullopt, book.Income); });
  auto remove = [&](Uuid id, int32_t version) {
    repo->InWrite(ctx, [&](Write& w) { w.Delete(book.ID, id, version); });
  };

  EXPECT_THAT([&] { remove(line.ID, 7); }, dbtest::ThrowsCode(ErrConflict));
  EXPECT_THAT([&] { remove(Uuid::New(), 1); }, dbtest::ThrowsCode(ErrNotFound));

  // The version read now fails for another reason: the column it reads is gone.
  rows.Exec("ALTER TABLE users RENAME COLUMN email TO email_gone");
  for (auto write : std::initializer_list<std::function<void()>>{
           [&] { remove(line.ID, 7); },
           [&] {
             BudgetLineItemParams stale = p;
             stale.Version = 7;
             repo->InWrite(ctx, [&](Write& w) { w.Update(book.ID, line.ID, stale, start, std::nullopt, book.Income); });
           }}) {
    try {
      write();
      ADD_FAILURE() << "a stale write succeeded";
    } catch (const platform::Error& e) {
      EXPECT_FALSE(e.Is(ErrNotFound)) << e.Message();
      EXPECT_FALSE(e.Is(ErrConflict)) << e.Message();
      EXPECT_THAT(e.Message(), ::testing::HasSubstr("get budget line item version"));
    }
  }
}

}  // namespace
}  // namespace zorv::budgets
