#pragma once
// JSON answers and request bodies: what a handler writes and reads through the
// codec. A record with a declared codec (ZORV_JSON_CODEC) is written and read
// through its one definition; any other type needs the codec itself
// (internal/platform/values/json.hpp) included by the file that writes it.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/values/json_rules.hpp"

namespace zorv::platform {

namespace detail {
// WriteJSONStreamed's work: `fn` writes `v`.
void WriteJSONStreamedWith(ResponseWriter& w, int status, json::detail::WriteFn fn, const void* v);
}  // namespace detail

// Answers `status` with `v` as one JSON text and a line feed. A value that
// cannot be encoded (a number that is not finite) throws what the encoder
// throws, before anything is written: the request fails, and is answered as
// a failure (Recover).
template <class T>
void WriteJSON(ResponseWriter& w, int status, const T& v) {
  const std::string body = json::Encode(v);
  detail::WriteJSONText(w, status, &body);
}
// An absent value: the status and the header, no body.
inline void WriteJSON(ResponseWriter& w, int status, std::nullptr_t) { detail::WriteJSONText(w, status, nullptr); }
template <class T>
void WriteJSON(ResponseWriter& w, int status, const std::optional<T>& v) {
  if (!v) return detail::WriteJSONText(w, status, nullptr);
  WriteJSON(w, status, *v);
}

// Answers `status` with `v` as WriteJSON does, but hands the text to the
// client in pieces while it is written instead of building it whole first:
// for answers that may be large (lists of many rows). A failure to encode
// throws: the answer is then answered as the failure while nothing of it has
// gone out, and cut after.
template <class T>
void WriteJSONStreamed(ResponseWriter& w, int status, const T& v) {
  detail::WriteJSONStreamedWith(w, status, &json::detail::WriteThunk<T>, &v);
}

// Reads the first JSON value of the body into `v`, strictly (unknown keys
// fail), and reads no further: what follows the value is not examined.
// Throws what reading or decoding throws (Error(ErrBodyTooLarge) past the
// body limit, Error(ErrInvalidRequestBody) otherwise).
template <class T>
void DecodeJSON(Request& r, T& v) {
  json::DecodeFirstFrom(&detail::ReadBodySome, &r, v);
}

// DecodeJSON for a handler: any failure answers 400 "invalid request body"
// and gives false.
template <class T>
bool DecodeJSONOr400(ResponseWriter& w, Request& r, T& v) {
  try {
    DecodeJSON(r, v);
    return true;
  } catch (const Error&) {
    WriteError(w, 400, ErrInvalidRequestBody.message);
    return false;
  }
}

}  // namespace zorv::platform
