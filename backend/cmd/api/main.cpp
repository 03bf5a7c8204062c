// zorvane-server: reads its environment files and configuration, then runs
// until stopped. Any failure ends the process with one "fatal" log line and
// exit status 1.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/config/dotenv.hpp"
#include "internal/feedback/scrub/scrub.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/text.hpp"

namespace {

using namespace zorv;

// The whole life of the server; throws the first failure.
void Run() {
  // Variables already in the environment win over the files; a missing file is no error.
  config::LoadDotEnv();
  auto cfg = config::Load();
  (void)cfg;
}

// Writes the "fatal" record as one log line on standard output:
// time=... level=ERROR msg=fatal error_types=... error=...
void WriteFatal(const platform::Error& err) {
  // A value is quoted when it is empty or holds a space, "=", a double quote,
  // a control or other non-printing character, or bytes that are not UTF-8.
  // A backslash alone does not need quotes.
  auto append_value = [](std::string& out, std::string_view v) {
    std::string without_backslashes;
    for (char c : v)
      if (c != '\\') without_backslashes.push_back(c);
    const bool plain = !v.empty() && v.find_first_of(" =\"") == std::string_view::npos &&
                       platform::Quote(without_backslashes) == "\"" + without_backslashes + "\"";
    if (plain) {
      out.append(v);
    } else {
      platform::AppendQuoted(out, v);
    }
  };
  std::string line = "time=";
  platform::AppendRFC3339Millis(line, std::chrono::system_clock::now());
  line += " level=ERROR msg=fatal error_types=";
  append_value(line, err.ErrorTypes());
  line += " error=";
  append_value(line, feedback::scrub::Scrub(err.Message()).Text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  try {
    Run();
  } catch (...) {
    WriteFatal(platform::Error::FromCurrent(std::current_exception()));
    return 1;
  }
  return 0;
}
