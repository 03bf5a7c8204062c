#include "internal/platform/core/plain_text.hpp"

namespace zorv::platform {

std::string PlainText(const Error& e, std::string_view then_what) {
  if (!e.Is(ErrStorageFull)) return e.Message();
  std::string out = "the disk holding the data is full; free some space, then ";
  out += then_what;
  out += " (";
  out += e.Message();
  out += ")";
  return out;
}

}  // namespace zorv::platform
