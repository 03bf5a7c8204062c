#pragma once
// The rules of assignment rules: a pattern must not be empty, and an empty
// payee matches nothing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/assignmentrules/repository.hpp"

namespace zorv::assignmentrules {

class Service {
 public:
  explicit Service(std::unique_ptr<Repository> repo) : repo_(std::move(repo)) {}

  std::vector<Rule> List(const Context& ctx, Uuid book);
  Rule Create(const Context& ctx, Uuid book, const std::string& pattern, Uuid envelope);
  Rule Update(const Context& ctx, Uuid book, Uuid id, const std::string& pattern, Uuid envelope, int32_t version);
  void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version);
  // The envelope of the winning rule for `payee`, or none.
  std::optional<Uuid> Match(const Context& ctx, Uuid book, const std::string& payee);
  // Match for each payee, asked together; an empty payee matches nothing.
  std::vector<std::optional<Uuid>> MatchEach(const Context& ctx, Uuid book, const std::vector<std::string>& payees);
  std::vector<Suggestion> Suggestions(const Context& ctx, Uuid book);
  std::optional<Suggestion> SuggestionForPayee(const Context& ctx, Uuid book, const std::string& payee);
  void Dismiss(const Context& ctx, Uuid book, const std::string& payee_key, Uuid envelope);

 private:
  std::unique_ptr<Repository> repo_;
};

}  // namespace zorv::assignmentrules
