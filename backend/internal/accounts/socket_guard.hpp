#pragma once
// The connect-time address guard of the outgoing HTTP clients (icon fetches,
// bank sync): curl's open-socket callback, which opens a socket only for an
// address the check admits, so no connection ever reaches another address.

#include <curl/curl.h>

#include <functional>

#include "internal/platform/net/net.hpp"

namespace zorv::accounts {

struct SocketGuard {
  // Decides, at connect time, whether an address (unmapped) may be reached.
  const std::function<bool(const platform::IPAddress&)>* admit = nullptr;
  int refused = 0;   // addresses turned down
  int admitted = 0;  // addresses let through
};

// For CURLOPT_OPENSOCKETFUNCTION, with a SocketGuard as CURLOPT_OPENSOCKETDATA.
curl_socket_t guardedOpenSocket(void* guard, curlsocktype purpose, curl_sockaddr* address);

}  // namespace zorv::accounts
