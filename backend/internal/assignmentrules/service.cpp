/*
 * Settles empty input before it reaches the repository and passes other calls straight on. Create
 * and Update refuse an empty pattern, which every payee would contain, while an empty payee gets
 * no match and no suggestion without a query. Patterns are not trimmed, so one made of spaces is
 * accepted.
 */
#include "internal/assignmentrules/service.hpp"

namespace zorv::assignmentrules {

std::vector<Rule> Service::List(const Context& ctx, Uuid book) { return repo_->List(ctx, book); }

Rule Service::Create(const Context& ctx, Uuid book, const std::string& pattern, Uuid envelope) {
  if (pattern.empty()) throw platform::Error(ErrPatternRequired);
  return repo_->Create(ctx, book, pattern, envelope);
}

Rule Service::Update(const Context& ctx, Uuid book, Uuid id, const std::string& pattern, Uuid envelope,
                     int32_t version) {
  if (pattern.empty()) throw platform::Error(ErrPatternRequired);
  return repo_->Update(ctx, book, id, pattern, envelope, version);
}

void Service::Delete(const Context& ctx, Uuid book, Uuid id, int32_t version) { repo_->Delete(ctx, book, id, version); }

std::optional<Uuid> Service::Match(const Context& ctx, Uuid book, const std::string& payee) {
  if (payee.empty()) return std::nullopt;
  // One payee is asked, so front() relies on the repository returning an entry even when no rule
  // matches.
  return repo_->MatchEach(ctx, book, {payee}).front();
}

std::vector<std::optional<Uuid>> Service::MatchEach(const Context& ctx, Uuid book,
                                                    const std::vector<std::string>& payees) {
  std::vector<std::string> asked;
  // For {"", "Shell", "", "Cafe"} the repository is asked for "Shell" and "Cafe", and at holds 1
  // and 3, where their results go.
  std::vector<size_t> at;  // the position of each asked payee
  for (size_t i = 0; i < payees.size(); ++i) {
    if (payees[i].empty()) continue;
    asked.push_back(payees[i]);
    at.push_back(i);
  }
  std::vector<std::optional<Uuid>> out(payees.size());
  // With no payee left to ask, the empty entries are returned without a query.
  if (asked.empty()) return out;
  auto found = repo_->MatchEach(ctx, book, asked);
  for (size_t k = 0; k < at.size(); ++k) out[at[k]] = found[k];
  return out;
}

std::vector<Suggestion> Service::Suggestions(const Context& ctx, Uuid book) { return repo_->Suggestions(ctx, book); }

std::optional<Suggestion> Service::SuggestionForPayee(const Context& ctx, Uuid book, const std::string& payee) {
  if (payee.empty()) return std::nullopt;
  return repo_->SuggestionForPayee(ctx, book, payee);
}

void Service::Dismiss(const Context& ctx, Uuid book, const std::string& payee_key, Uuid envelope) {
  repo_->Dismiss(ctx, book, payee_key, envelope);
}

}  // namespace zorv::assignmentrules
