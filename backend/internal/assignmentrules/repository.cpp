#include "internal/assignmentrules/repository.hpp"

#include <string>
#include <utility>

#include "db/core/errors.hpp"
#include "db/core/tx.hpp"
#include "db/queries/envelope_assignment_rules_statements.hpp"
#include "db/queries/envelopes_statements.hpp"

namespace zorv::assignmentrules {

namespace {

template <class Row>
Rule ruleFromGen(const Row& r, std::string envelope_name) {
  return Rule{r.ID, r.Pattern, r.EnvelopeID, std::move(envelope_name), r.CreatedAt, r.UpdatedAt, r.Version};
}

Suggestion suggestionFromGen(const db::queries::ListEnvelopeAssignmentSuggestionsRow& r) {
  if (!r.EnvelopeID) throw platform::Error::Plain("suggestion row missing envelope id");
  return Suggestion{r.PayeeKey, r.SamplePayee, *r.EnvelopeID, r.Occurrences};
}

template <class Queries>
class RepositoryOf final : public Repository {
 public:
  explicit RepositoryOf(db::Database& database) : db_(database), q_(Queries::New(database)) {}

  Rule Create(const Context& ctx, Uuid book, const std::string& pattern, Uuid envelope) override {
    std::string name = envelopeName(ctx, book, envelope);
    db::models::EnvelopeAssignmentRule row;
    try {
      row = q_.CreateEnvelopeAssignmentRule(ctx, {Uuid::New(), book, pattern, envelope});
    } catch (const platform::Error& e) {
      throw e.Wrap("create assignment rule");
    }
    dropCoveredDismissals(ctx, book, pattern);
    return ruleFromGen(row, std::move(name));
  }

  Rule Update(const Context& ctx, Uuid book, Uuid id, const std::string& pattern, Uuid envelope,
              int32_t version) override {
    std::string name = envelopeName(ctx, book, envelope);
    std::optional<db::models::EnvelopeAssignmentRule> row;
    try {
      row = q_.UpdateEnvelopeAssignmentRule(ctx, {id, book, pattern, envelope, version});
    } catch (const platform::Error& e) {
      if (!db::IsNoRows(e)) throw e.Wrap("update assignment rule");
    }
    if (!row) throwStale(q_, ctx, book, id, version);
    dropCoveredDismissals(ctx, book, pattern);
    return ruleFromGen(*row, std::move(name));
  }

  void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version) override {
    db::InTx(db_, ctx, [&](auto& tx) {
      auto q = q_.WithTx(tx);
      int64_t n = 0;
      try {
        n = q.DeleteEnvelopeAssignmentRule(ctx, {id, book, version});
      } catch (const platform::Error& e) {
        throw e.Wrap("delete assignment rule");
      }
      if (n == 0) throwStale(q, ctx, book, id, version);
    });
  }

  void Dismiss(const Context& ctx, Uuid book, const std::string& payee_key, Uuid envelope) override {
    (void)envelopeName(ctx, book, envelope);
    try {
      q_.CreateEnvelopeAssignmentRuleDismissal(ctx, {Uuid::New(), book, payee_key, envelope});
    } catch (const platform::Error& e) {
      // The envelope deleted since it was read.
      if (e.Is(db::ErrForeignKeyViolation)) throw platform::Error(ErrEnvelopeNotFound);
      throw e.Wrap("dismiss assignment suggestion");
    }
  }

  std::vector<Rule> List(const Context& ctx, Uuid book) override {
    std::vector<Rule> out;
    try {
      for (const auto& r : q_.ListEnvelopeAssignmentRules(ctx, book)) out.push_back(ruleFromGen(r, r.EnvelopeName));
    } catch (const platform::Error& e) {
      throw e.Wrap("list assignment rules");
    }
    return out;
  }

  std::optional<Uuid> Match(const Context& ctx, Uuid book, const std::string& payee) override {
    try {
      return q_.MatchEnvelopeAssignmentRule(ctx, {book, payee});
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) return std::nullopt;
      throw e.Wrap("match assignment rule");
    }
  }

  std::vector<Suggestion> Suggestions(const Context& ctx, Uuid book) override {
    std::vector<Suggestion> out;
    try {
      for (const auto& r : q_.ListEnvelopeAssignmentSuggestions(ctx, book)) {
        out.push_back(suggestionFromGen(r));
      }
    } catch (const platform::Error& e) {
      throw e.Wrap("list assignment suggestions");
    }
    return out;
  }

  std::optional<Suggestion> SuggestionForPayee(const Context& ctx, Uuid book, const std::string& payee) override {
    try {
      return suggestionFromGen(q_.GetEnvelopeAssignmentSuggestionForPayee(ctx, {book, payee}));
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) return std::nullopt;
      throw e.Wrap("get assignment suggestion");
    }
  }

 private:
  // The name of the rule's envelope, proving that it is in the book.
  std::string envelopeName(const Context& ctx, Uuid book, Uuid envelope) const {
    try {
      return q_.GetEnvelope(ctx, {envelope, book}).Name;
    } catch (const platform::Error& e) {
      if (db::IsNoRows(e)) throw platform::Error(ErrEnvelopeNotFound);
      throw e.Wrap("get envelope");
    }
  }

  // A saved rule supersedes the dismissals of the payees it covers. Best
  // effort: the rule stays saved when this fails.
  void dropCoveredDismissals(const Context& ctx, Uuid book, const std::string& pattern) const {
    try {
      q_.DeleteEnvelopeAssignmentRuleDismissalsMatchingPattern(ctx, {book, pattern});
    } catch (const platform::Error&) {
    }
  }

  [[noreturn]] static void throwStale(const Queries& q, const Context& ctx, Uuid book, Uuid id, int32_t expected) {
    std::optional<db::queries::GetEnvelopeAssignmentRuleVersionRow> current;
    try {
      current = q.GetEnvelopeAssignmentRuleVersion(ctx, {id, book});
    } catch (const platform::Error&) {
    }
    if (!current) throw platform::Error(ErrNotFound);
    throw platform::Error(ErrConflict).WithPayload(ConflictError{expected, current->Version, current->UpdatedAt});
  }

  db::Database& db_;
  Queries q_;
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& database) {
  return db::MakeRepository<RepositoryOf, db::queries::EnvelopeAssignmentRules, db::queries::Envelopes>(database);
}

}  // namespace zorv::assignmentrules
