#pragma once
// Environment files (".env"): lines of KEY=value that start-up loads into the
// process environment before the configuration is read. Variables already in
// the environment win over the file.
//
// The file format:
//   # a comment line; blank lines are skipped
//   KEY=value              the value runs to the end of the line, trimmed;
//   KEY=value # note       " #" (white space then #) starts a comment
//   export KEY=value       an "export " in front is allowed
//   KEY='literal $ \n'     single quotes: the text exactly as written
//   KEY="a\nb \"q\""       double quotes: \n \r \t \\ \" \$ are escapes,
//                          other backslashes stay as they are
// Quoted values may span lines. A later line for the same key replaces an
// earlier one. CRLF line ends and a leading byte-order mark are accepted.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/platform/core/error.hpp"

namespace zorv::config {

inline const platform::ErrorCode ErrEnvFileSyntax{"invalid environment file", "EnvFileError"};
inline const platform::ErrorCode ErrEnvFileUnreadable{"environment file cannot be read", "EnvFileError"};

// The variables of an environment file's text, in file order (a key set twice
// appears once, with its last value, at its first place). Throws
// Error(ErrEnvFileSyntax, "line %d: ...") for a malformed line.
std::vector<std::pair<std::string, std::string>> ParseEnvFile(std::string_view text);

// Sets a variable in the environment.
using EnvSetter = std::function<void(const std::string& key, const std::string& value)>;
// The process environment's setter.
EnvSetter ProcessEnvironmentSetter();

// Reads one file and sets each of its variables that `lookup` does not find.
// Throws Error(ErrEnvFileUnreadable) when the file cannot be read (missing
// included) and Error(ErrEnvFileSyntax) when it is malformed; nothing is set then.
void LoadEnvFile(const std::filesystem::path& file, const EnvLookup& lookup, const EnvSetter& set);

// Loads "<dir>/.env", or only when that fails "<dir>/../.env". Never fails: a
// missing or broken file just leaves the environment as it is. Returns the file
// that was loaded, if any.
std::optional<std::filesystem::path> LoadDotEnv(const std::filesystem::path& dir, const EnvLookup& lookup,
                                                const EnvSetter& set);
// The same in the working directory, on the process environment.
std::optional<std::filesystem::path> LoadDotEnv();

}  // namespace zorv::config
