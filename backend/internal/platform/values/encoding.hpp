#pragma once
// Byte-to-text encodings: base64 (URL alphabet without padding, standard
// alphabet with padding), base32 (RFC 4648 alphabet) and hexadecimal.
// Decoders are strict: any character outside the alphabet, a wrong length or
// misplaced padding gives nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::platform {

// Base64 with the URL-safe alphabet ("-" and "_"), no padding.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

// Base64 with the standard alphabet ("+" and "/") and "=" padding.
std::string Base64StdEncode(std::string_view data);
std::optional<std::string> Base64StdDecode(std::string_view text);

// Base32 with the RFC 4648 alphabet (A-Z, 2-7, upper case). With `padding`
// the text is padded with "=" to a multiple of 8 characters and the decoder
// requires that padding; without it no "=" may appear.
std::string Base32Encode(std::string_view data, bool padding = false);
std::optional<std::string> Base32Decode(std::string_view text, bool padding = false);

// Lower-case hexadecimal; the decoder takes digits of either case.
std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view text);

// Form encoding of a query value: letters, digits and - _ . ~ stay, a space
// becomes "+", every other byte is percent-escaped in upper-case hex.
std::string FormEscape(std::string_view s);

// The same with a space escaped too ("%20"): what decodeURIComponent reads back.
std::string PercentEscape(std::string_view s);

}  // namespace zorv::platform
