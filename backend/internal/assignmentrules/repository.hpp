#pragma once
// The storage of assignment rules and dismissed suggestions, scoped to one book.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/core/dbtx.hpp"
#include "internal/assignmentrules/assignmentrules.hpp"
#include "internal/platform/core/context.hpp"

namespace zorv::assignmentrules {

using platform::Context;

class Repository {
 public:
  virtual ~Repository() = default;

  // Saving checks that the envelope is in the book (ErrEnvelopeNotFound)
  // first, then drops the dismissals whose payee key the pattern matches.
  virtual Rule Create(const Context& ctx, Uuid book, const std::string& pattern, Uuid envelope) = 0;
  virtual void Delete(const Context& ctx, Uuid book, Uuid id, int32_t version) = 0;
  // Stores the pair once, however often it is dismissed; an envelope that is
  // not in the book is ErrEnvelopeNotFound.
  virtual void Dismiss(const Context& ctx, Uuid book, const std::string& payee_key, Uuid envelope) = 0;
  // In match order: longest pattern first, then oldest.
  virtual std::vector<Rule> List(const Context& ctx, Uuid book) = 0;
  // The envelope of the winning rule for each payee, or none; the payees are
  // asked together.
  virtual std::vector<std::optional<Uuid>> MatchEach(const Context& ctx, Uuid book,
                                                     const std::vector<std::string>& payees) = 0;
  virtual std::optional<Suggestion> SuggestionForPayee(const Context& ctx, Uuid book, const std::string& payee) = 0;
  virtual std::vector<Suggestion> Suggestions(const Context& ctx, Uuid book) = 0;
  virtual Rule Update(const Context& ctx, Uuid book, Uuid id, const std::string& pattern, Uuid envelope,
                      int32_t version) = 0;
};

// The repository of the database's engine.
std::unique_ptr<Repository> NewRepository(db::Database& database);

}  // namespace zorv::assignmentrules
