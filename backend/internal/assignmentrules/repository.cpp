/*
 * Stores assignment rules and dismissed suggestions through the query classes of the database's
 * engine, with one class template serving them all. Create, Update and Dismiss first read the
 * envelope within the book, which both proves it belongs there and supplies the name a returned
 * rule carries. Update and Delete hand the expected version to their statement; when that touches
 * no row, throwStale looks the rule up to choose between not found and conflict. NewRepository
 * builds the instance that fits the database.
 */
#include "internal/assignmentrules/repository.hpp"

#include <string>
#include <utility>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/envelope_assignment_rules_statements.hpp"
#include "db/queries/envelopes_statements.hpp"
#include "internal/storage/run.hpp"

namespace zorv::assignmentrules {

namespace {

// A template because saved and listed rows have different types. The name is passed separately,
// since after a save it comes from the earlier envelope lookup.
template <class Row>
Rule ruleFromGen(const Row& r, std::string envelope_name) {
  return Rule{r.ID, r.Pattern, r.EnvelopeID, std::move(envelope_name), r.CreatedAt, r.UpdatedAt, r.Version};
}

Suggestion suggestionFromGen(const db::queries::ListEnvelopeAssignmentSuggestionsRow& r) {
  // The row type allows a missing envelope id, but a Suggestion does not, so this fails with an
  // error instead of reading an empty optional.
  if (!r.EnvelopeID) throw platform::Error::Plain("suggestion row missing envelope id");
  return Suggestion{r.PayeeKey, r.SamplePayee, *r.EnvelopeID, r.Occurrences};
}

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  Rule Create(const Context& ctx, Uuid book, const std::string& pattern, Uuid envelope) override {
    // Must come before the insert: an envelope outside the book throws here and no rule is
    // written.
    std::string name = envelopeName(ctx, book, envelope);
    db::models::EnvelopeAssignmentRule row = storage::Run("create assignment rule", [&] {
      return q_.CreateEnvelopeAssignmentRule(ctx, {Uuid::New(), book, pattern, envelope});
    });
    // Runs after the insert, so a failed save leaves the dismissals as they were.
    dropCoveredDismissals(ctx, book, pattern);
    return ruleFromGen(row, std::move(name));
  }

  Rule Update(const Context& ctx, Uuid book, Uuid id, const std::string& pattern, Uuid envelope,
              int32_t version) override {
    std::string name = envelopeName(ctx, book, envelope);
    auto row = storage::Find("update assignment rule", [&] {
      return q_.UpdateEnvelopeAssignmentRule(ctx, {id, book, pattern, envelope, version});
    });
    // No row means that the rule is not in this book or has another version; throwStale finds out
    // which and does not return.
    if (!row) throwStale(q_, ctx, book, id, version);
    dropCoveredDismissals(ctx, book, pattern);
    return ruleFromGen(*row, std::move(name));
  }

  void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version) override {
    // The delete and the version lookup after it share one transaction, which is why throwStale is
    // given the transaction's q and not q_.
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      int64_t n = storage::Run("delete assignment rule", [&] {
        return q.DeleteEnvelopeAssignmentRule(ctx, {id, book, version});
      });
      if (n == 0) throwStale(q, ctx, book, id, version);
    });
  }

  void Dismiss(const Context& ctx, Uuid book, const std::string& payee_key, Uuid envelope) override {
    (void)envelopeName(ctx, book, envelope);
    // The envelope deleted since it was read.
    storage::Run("dismiss assignment suggestion", storage::ForeignKey(ErrEnvelopeNotFound), [&] {
      q_.CreateEnvelopeAssignmentRuleDismissal(ctx, {Uuid::New(), book, payee_key, envelope});
    });
  }

  std::vector<Rule> List(const Context& ctx, Uuid book) override {
    std::vector<Rule> out;
    storage::Run("list assignment rules", [&] {
      for (const auto& r : q_.ListEnvelopeAssignmentRules(ctx, book)) out.push_back(ruleFromGen(r, r.EnvelopeName));
    });
    return out;
  }

  std::vector<std::optional<Uuid>> MatchEach(const Context& ctx, Uuid book,
                                             const std::vector<std::string>& payees) override {
    // The branch is compiled only for Postgres, so the other query classes need no list statement.
    // The code after it is compiled for every engine.
    if constexpr (Queries::kEngine == db::Engine::Postgres) {
      // One statement for the whole list, not one a payee.
      return storage::Run("match assignment rule", [&] {
        // Service::MatchEach reads the result by position, so the rows are put back in the order
        // of the payees, with one entry for each of them.
        return storage::ByPlace(payees.size(), q_.MatchEnvelopeAssignmentRules(ctx, {book, payees}));
      });
    }
    std::vector<db::queries::MatchEnvelopeAssignmentRuleParams> asked;
    asked.reserve(payees.size());
    for (const auto& payee : payees) asked.push_back({book, payee});
    // Asks one statement per payee in a single batch; a payee without a match gives an empty
    // entry.
    return storage::FindEach("match assignment rule", [&] { return q_.MatchEnvelopeAssignmentRuleBatch(ctx, asked); });
  }

  std::vector<Suggestion> Suggestions(const Context& ctx, Uuid book) override {
    std::vector<Suggestion> out;
    storage::Run("list assignment suggestions", [&] {
      for (const auto& r : q_.ListEnvelopeAssignmentSuggestions(ctx, book)) {
        out.push_back(suggestionFromGen(r));
      }
    });
    return out;
  }

  std::optional<Suggestion> SuggestionForPayee(const Context& ctx, Uuid book, const std::string& payee) override {
    // A payee without a suggestion has no row, which comes back as an empty optional and not as an
    // error.
    return storage::Find("get assignment suggestion", [&] {
      return suggestionFromGen(q_.GetEnvelopeAssignmentSuggestionForPayee(ctx, {book, payee}));
    });
  }

 private:
  // The name of the rule's envelope, proving that it is in the book.
  std::string envelopeName(const Context& ctx, Uuid book, Uuid envelope) const {
    // The lookup needs both the id and the book to fit, so another book's envelope gives the same
    // ErrEnvelopeNotFound as an unknown one.
    return storage::Run("get envelope", storage::NoRow(ErrEnvelopeNotFound), [&] {
      return q_.GetEnvelope(ctx, {envelope, book}).Name;
    });
  }

  // A saved rule supersedes the dismissals of the payees it covers. Best
  // effort: the rule stays saved when this fails.
  void dropCoveredDismissals(const Context& ctx, Uuid book, const std::string& pattern) const {
    try {
      q_.DeleteEnvelopeAssignmentRuleDismissalsMatchingPattern(ctx, {book, pattern});
    } catch (const platform::Error&) {
    }
  }

  // Turns a write that touched no row into the right error. With version 1 expected and 2 stored,
  // it throws ErrConflict carrying both numbers and the rule's update time; without a stored rule
  // it throws ErrNotFound.
  [[noreturn]] static void throwStale(const Queries& q, const Context& ctx, Uuid book, Uuid id, int32_t expected) {
    std::optional<db::queries::GetEnvelopeAssignmentRuleVersionRow> current;
    try {
      current = q.GetEnvelopeAssignmentRuleVersion(ctx, {id, book});
    } catch (const platform::Error&) {
    }
    if (!current) throw platform::Error(ErrNotFound);
    throw platform::Error(ErrConflict).WithPayload(ConflictError{expected, current->Version, current->UpdatedAt});
  }

  // Kept beside q_ because Delete needs the database itself to open a transaction.
  db::Database& db_;
  Queries q_;
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, db::queries::EnvelopeAssignmentRules, db::queries::Envelopes>(database);
}

}  // namespace zorv::assignmentrules
