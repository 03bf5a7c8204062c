#pragma once
// Mail addresses as people type them (RFC 5322): a bare "local@domain", or a
// display name followed by "<local@domain>". Comments, groups and obsolete
// forms are not accepted.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform {

struct MailAddress {
  std::string Name;     // the display name, unquoted; empty when none
  std::string Address;  // local@domain
};

// One address, white space allowed around it; nullopt when the text is not
// exactly one address.
std::optional<MailAddress> ParseMailAddress(std::string_view text);

// True when the text is a dot-atom and nothing else: atoms joined by single
// dots ("noreply", "no.reply"), as a local name on its own is written.
bool IsDotAtom(std::string_view text);

}  // namespace zorv::platform
