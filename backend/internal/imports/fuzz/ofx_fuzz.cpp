// libFuzzer target of the OFX/QFX statement reader: any bytes as a file, read
// in a bounded number of steps per byte however its tags nest or fail to
// close, and every element text through the amount and date readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/imports/fuzz/check.hpp"
#include "internal/imports/ofx.hpp"
#include "internal/platform/core/error.hpp"

using namespace zorv::imports;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  readWork work;
  try {
    const auto statements = parseOFXStatements(work, in);
    check(!statements.empty());
    for (const auto& st : statements) {
      check(st.Last4.size() <= 16);
      check(st.ExternalRef.starts_with("bank:") || st.ExternalRef.starts_with("cc:"));
    }
  } catch (const zorv::platform::Error&) {
  }
  check(work.Steps() <= kOFXStepsPerByte * size, "more steps than the bound per byte");
  // Each text between two tags, as the readers of fields see it.
  std::string err;
  size_t i = 0;
  for (int pieces = 0; i < in.size() && pieces < 256; ++pieces) {
    const size_t gt = in.find('>', i);
    if (gt == std::string_view::npos) break;
    const size_t lt = in.find('<', gt);
    const std::string_view text = in.substr(gt + 1, (lt == std::string_view::npos ? in.size() : lt) - gt - 1);
    (void)parseOFXAmountCents(text, err);
    (void)parseOFXDate(text, err);
    (void)last4(text);
    i = gt + 1;
  }
  return 0;
}
