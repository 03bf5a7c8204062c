// Assignment rules, suggestions and dismissals over the real storage of both engines.

#include "internal/assignmentrules/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/testing/dbtest.hpp"
#include "internal/seed/seed_testing.hpp"

namespace zorv::assignmentrules {
namespace {

using dbtest::ThrowsCode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The service and the seeder share one database, so what a helper stores is what the service reads
// back. The base class depends on E, so inherited names are found only through this->, here and in
// the tests.
template <class E>
class RulesTest : public dbtest::EngineTest<E> {
 protected:
  // The base goes first because it provides DB(). A skip or fatal failure in it only returns from
  // the base call, so it is checked before DB() is used.
  void SetUp() override {
    dbtest::EngineTest<E>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    svc_ = std::make_unique<Service>(NewRepository(this->DB()));
    seed_ = std::make_unique<seed::Seed>(this->DB());
    book_ = seed_->EmptyBook().ID;
    account_ = seed_->Account(book_);
  }

  // A book left out arrives as a nil Uuid and is replaced by the fixture's own book.
  Uuid envelope(const std::string& name, Uuid book = {}) { return seed_->Envelope(book.IsNil() ? book_ : book, name); }
  // One transaction of `payee` split into `envelope` `splits` times.
  void spend(std::string_view payee, std::optional<Uuid> envelope, std::string_view date = "2024-01-01",
             int splits = 1) {
    // The total has to equal the sum of the splits: two splits of -100 make a transaction of -200.
    seed::TransactionParams p{.Date = std::string(date), .Cents = -100 * splits, .Payee = std::string(payee)};
    for (int i = 0; i < splits; ++i) p.Splits.push_back({envelope, -100});
    seed_->Transaction(book_, account_, p);
  }
  Rule rule(const std::string& pattern, Uuid envelope) { return svc_->Create(this->ctx_, book_, pattern, envelope); }
  // Writes each suggestion as key and count, such as "cafe/3", in the order the service returns
  // them. The envelope is left out, so a test that cares about it has to look at the suggestion
  // itself.
  std::vector<std::string> suggested() {
    std::vector<std::string> out;
    for (const auto& s : svc_->Suggestions(this->ctx_, book_)) {
      out.push_back(s.payeeKey + "/" + std::to_string(s.occurrences));
    }
    return out;
  }

  std::unique_ptr<Service> svc_;
  std::unique_ptr<seed::Seed> seed_;
  Uuid book_, account_;
};
ZORV_ENGINE_TEST_SUITE(RulesTest);

TYPED_TEST(RulesTest, LongestPatternWinsThenTheOldest) {
  auto& ctx = this->ctx_;
  Uuid bulk = this->envelope("Bulk"), fuel = this->envelope("Fuel"), car = this->envelope("Car"),
       odd = this->envelope("Odd"), spaced = this->envelope("Spaced");
  EXPECT_THAT(this->svc_->List(ctx, this->book_), IsEmpty());
  // "Costco Gas #12" holds both this pattern and the next. The longer one wins, ten characters
  // against six, although it was created later.
  this->rule("Costco", bulk);
  this->rule("COSTCO GAS", fuel);
  this->rule("Shell", car);
  this->rule("SHELL", odd);
  // The signs % and _ act as wildcards: "50%" matches "Route 50 Diner", which has no percent sign,
  // and "a_c" matches both "ABC" and "a-c".
  this->rule("50%", odd);
  this->rule("a_c", odd);
  // The leading space is part of the pattern: "Big Hardware" contains it, while "Hardware Store"
  // does not.
  this->rule(" Hardware", spaced);

  struct Case {
    const char* payee;
    std::optional<Uuid> want;
  };
  Case cases[] = {
      {"Costco Gas #12", fuel},
      {"COSTCO WHOLESALE", bulk},
      {"Shell Oil", car},
      {"Route 50 Diner", odd},
      {"ABC", odd},
      {"a-c", odd},
      {"Hardware Store", {}},
      {"Big Hardware", spaced},
      {"", {}},
      {"Corner shop", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(this->svc_->Match(ctx, this->book_, c.payee), c.want) << c.payee;

  std::vector<std::string> order;
  for (const auto& r : this->svc_->List(ctx, this->book_)) order.push_back(r.Pattern + "=" + r.EnvelopeName);
  // List returns the rules in the order in which they win. The lengths run 10, 9, 6, 5, 5, 3, 3,
  // and rules of equal length stay in the order of their creation, so "Shell" comes before
  // "SHELL".
  EXPECT_THAT(order, ElementsAre("COSTCO GAS=Fuel", " Hardware=Spaced", "Costco=Bulk", "Shell=Car", "SHELL=Odd",
                                 "50%=Odd", "a_c=Odd"));

  // A pattern of one space matches every payee with a space; another book's rules stay out.
  Uuid other = this->seed_->EmptyBook().ID;
  this->svc_->Create(ctx, other, " ", this->envelope("Theirs", other));
  EXPECT_EQ(this->svc_->Match(ctx, this->book_, "Corner shop"), std::nullopt);
  EXPECT_NE(this->svc_->Match(ctx, other, "Corner shop"), std::nullopt);
}

TYPED_TEST(RulesTest, SavingChecksEnvelopeVersionAndPattern) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Uuid mine = this->envelope("Mine");
  // This envelope exists, but in another book, so the errors below show that the lookup is bound
  // to the book of the rule.
  Uuid theirs = this->envelope("Theirs", this->seed_->EmptyBook().ID);
  EXPECT_THAT([&] { svc.Create(ctx, this->book_, "", mine); }, ThrowsCode(ErrPatternRequired));
  EXPECT_THAT([&] { svc.Create(ctx, this->book_, "x", theirs); }, ThrowsCode(ErrEnvelopeNotFound));
  // The envelope is checked before the rule, even when the rule does not exist.
  EXPECT_THAT([&] { svc.Update(ctx, this->book_, Uuid::New(), "x", theirs, 1); }, ThrowsCode(ErrEnvelopeNotFound));
  EXPECT_THAT([&] { svc.Update(ctx, this->book_, Uuid::New(), "x", mine, 1); }, ThrowsCode(ErrNotFound));

  Rule r = svc.Create(ctx, this->book_, "Cafe", mine);
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.EnvelopeName, "Mine");
  r = svc.Update(ctx, this->book_, r.ID, "Cafe Blue", mine, 1);
  // Saving the same pattern and envelope again still raises the version, so two updates take it
  // from 1 to 3.
  r = svc.Update(ctx, this->book_, r.ID, "Cafe Blue", mine, 2);
  EXPECT_EQ(r.Version, 3);
  EXPECT_EQ(r.Pattern, "Cafe Blue");

  // Both calls name version 2 while the rule is at 3. The error is caught by hand because its
  // payload is what counts here: a client learns from it which version it sent, which one is
  // stored and when that was saved.
  for (auto call : std::vector<std::function<void()>>{
           [&] { svc.Update(ctx, this->book_, r.ID, "Cafe", mine, 2); },
           [&] { svc.Delete(ctx, this->book_, r.ID, 2); },
       }) {
    try {
      call();
      ADD_FAILURE() << "a stale version went through";
    } catch (const platform::Error& e) {
      const auto* c = e.Payload<ConflictError>();
      ASSERT_NE(c, nullptr) << e.Message();
      EXPECT_EQ(c->ExpectedVersion, 2);
      EXPECT_EQ(c->CurrentVersion, 3);
      EXPECT_EQ(c->ChangedAt, r.UpdatedAt);
    }
  }
  Uuid other = this->seed_->EmptyBook().ID;
  // The version is right but the book is not, so the rule is not found, and it is still there for
  // the delete that follows.
  EXPECT_THAT([&] { svc.Delete(ctx, other, r.ID, 3); }, ThrowsCode(ErrNotFound));
  svc.Delete(ctx, this->book_, r.ID, 3);
  EXPECT_THAT([&] { svc.Delete(ctx, this->book_, r.ID, 3); }, ThrowsCode(ErrNotFound));
}

TYPED_TEST(RulesTest, SuggestionsNeedThreeSplitsOfOnePayeeToOneEnvelope) {
  auto& ctx = this->ctx_;
  Uuid food = this->envelope("Food"), fun = this->envelope("Fun");
  EXPECT_THAT(this->suggested(), IsEmpty());
  this->spend("Cafe", food);
  this->spend("Cafe", food);
  // Four splits so far, but no pair of payee and envelope has three: Food has two, Fun one and the
  // last has no envelope.
  this->spend("Cafe", fun);
  this->spend("Cafe", std::nullopt);  // unassigned splits never count
  EXPECT_THAT(this->suggested(), IsEmpty());
  this->spend("Cafe", food);
  EXPECT_THAT(this->suggested(), ElementsAre("cafe/3"));

  // Splits count, not transactions; keys ignore surrounding spaces and case;
  // the sample is the payee as written on the latest transaction.
  this->spend(" Cafe Blue", fun, "2024-01-01", 2);
  // The two splits from January and this one add up to three under the key "cafe blue". Diner has
  // a single split and stays out.
  this->spend("CAFE BLUE ", fun, "2024-02-01");
  this->spend("Diner", fun, "2024-02-01");
  EXPECT_THAT(this->suggested(), ElementsAre("cafe/3", "cafe blue/3"));
  auto blue = this->svc_->SuggestionForPayee(ctx, this->book_, "  cafe BLUE");
  ASSERT_TRUE(blue);
  EXPECT_EQ(blue->payeeKey, "cafe blue");
  // The key is trimmed and in lower case, while the sample keeps its capitals and the space at its
  // end.
  EXPECT_EQ(blue->samplePayee, "CAFE BLUE ");
  EXPECT_EQ(blue->envelopeId, fun);
  EXPECT_EQ(blue->occurrences, 3);
}

TYPED_TEST(RulesTest, SuggestionForPayeeTakesTheEnvelopeGivenMostOften) {
  auto& ctx = this->ctx_;
  Uuid five = this->envelope("Five"), three = this->envelope("Three");
  // Both envelopes reach the three splits a suggestion needs, so only the higher count, 5 against
  // 3, decides which one is returned.
  for (int i = 0; i < 5; ++i) this->spend("Market", five);
  for (int i = 0; i < 3; ++i) this->spend("Market", three);
  auto s = this->svc_->SuggestionForPayee(ctx, this->book_, "Market");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->envelopeId, five);
  EXPECT_EQ(s->occurrences, 5);
  EXPECT_EQ(this->svc_->SuggestionForPayee(ctx, this->book_, ""), std::nullopt);
  EXPECT_EQ(this->svc_->SuggestionForPayee(ctx, this->book_, "Nowhere"), std::nullopt);
  EXPECT_EQ(this->svc_->SuggestionForPayee(ctx, this->seed_->EmptyBook().ID, "Market"), std::nullopt);
}

TYPED_TEST(RulesTest, RulesAndDismissalsHideSuggestions) {
  auto& ctx = this->ctx_;
  auto& svc = *this->svc_;
  Uuid food = this->envelope("Food"), fun = this->envelope("Fun");
  // Three rounds bring three pairs to three splits each: cafe with Food, cafe with Fun, and
  // starbucks with Food.
  for (int i = 0; i < 3; ++i) {
    this->spend("Cafe", food);
    this->spend("Cafe", fun);
    this->spend("Starbucks", food);
  }
  ASSERT_EQ(this->suggested().size(), 3u);

  // Any rule covering the payee hides every envelope's suggestion for it.
  Rule r = svc.Create(ctx, this->book_, "CAF", fun);
  EXPECT_THAT(this->suggested(), ElementsAre("starbucks/3"));
  // With the rule gone its suggestions are back, so a rule hides them only while it exists.
  svc.Delete(ctx, this->book_, r.ID, 1);
  EXPECT_EQ(this->suggested().size(), 3u);

  // A dismissal hides its pair only, with the key exactly as suggested; twice is once.
  svc.Dismiss(ctx, this->book_, "cafe", food);
  svc.Dismiss(ctx, this->book_, "cafe", food);
  // The capital S makes this differ from the suggested key "starbucks", so that suggestion is
  // still among the two that are left.
  svc.Dismiss(ctx, this->book_, "Starbucks", food);
  EXPECT_EQ(this->seed_->Count("SELECT count(*) FROM envelope_assignment_rule_dismissals WHERE payee_key = 'cafe'", {}),
            1);
  auto left = svc.Suggestions(ctx, this->book_);
  ASSERT_EQ(left.size(), 2u);
  for (const auto& s : left) EXPECT_FALSE(s.payeeKey == "cafe" && s.envelopeId == food);

  // Saving a rule drops the dismissals of every payee key it covers, whatever their envelope.
  Uuid other = this->seed_->EmptyBook().ID;
  Uuid theirs = this->envelope("Theirs", other);
  svc.Dismiss(ctx, this->book_, "five star deli", fun);
  svc.Dismiss(ctx, other, "starbucks", theirs);
  // "star" is contained in "five star deli" and in "Starbucks", so those dismissals go. The equal
  // key in the other book is out of its reach.
  svc.Create(ctx, this->book_, "star", fun);
  auto keys = [&](Uuid book) {
    return this->seed_->Count("SELECT count(*) FROM envelope_assignment_rule_dismissals WHERE book_id = $1", {book});
  };
  EXPECT_EQ(keys(this->book_), 1);  // "cafe" stays
  EXPECT_EQ(keys(other), 1);
}

}  // namespace
}  // namespace zorv::assignmentrules
