#pragma once
// A blocking HTTPS/1.1 client for tests that trusts nothing but the SHA-256
// digest of the server's certificate, as a paired phone does: one
// connection, kept alive across requests.

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/http/test_client.hpp"

namespace zorv::platform::testing {

// The SHA-256 digest of a certificate's DER bytes (raw, 32 bytes).
inline std::string DERDigest(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(der, static_cast<std::size_t>(n), reinterpret_cast<unsigned char*>(digest.data()));
  OPENSSL_free(der);
  return digest;
}

struct ClientSetup {
  int max_version = TLS1_3_VERSION;
  std::vector<unsigned char> alpn = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
};

class PinnedClient {
 public:
  // Connects (no handshake yet) to host:port; `pin` is the raw digest.
  PinnedClient(int port, ClientSetup setup, std::string pin, const std::string& host = "127.0.0.1")
      : ctx_(boost::asio::ssl::context::tls_client), stream_(ioc_, ctx_) {
    namespace ssl = boost::asio::ssl;
    SSL_set_max_proto_version(stream_.native_handle(), setup.max_version);
    SSL_set_alpn_protos(stream_.native_handle(), setup.alpn.data(), static_cast<unsigned>(setup.alpn.size()));
    stream_.set_verify_mode(ssl::verify_peer);
    // The chain is self-signed: only the pin decides, on the leaf.
    stream_.set_verify_callback([pin = std::move(pin)](bool, ssl::verify_context& vc) {
      X509_STORE_CTX* sc = vc.native_handle();
      if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
      return DERDigest(X509_STORE_CTX_get_current_cert(sc)) == pin;
    });
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(host), static_cast<unsigned short>(port));
    stream_.next_layer().connect(ep);
  }

  // Empty when the handshake succeeds, else its error.
  std::string Handshake() {
    boost::system::error_code ec;
    stream_.handshake(boost::asio::ssl::stream_base::client, ec);
    return ec ? ec.message() : "";
  }

  std::string Protocol() { return SSL_get_version(stream_.native_handle()); }
  std::string ALPN() {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // One request on the connection; the answer is read whole.
  boost::beast::http::response<boost::beast::http::string_body> Get(const std::string& target) {
    namespace http = boost::beast::http;
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream_, req);
    return read(false);
  }

  // Any request, made as TestRequest makes it.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = {},
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    boost::beast::http::write(stream_, TestRequest(method, target, body, headers, "127.0.0.1"));
    return ReplyOf(read(method == "HEAD"));
  }

 private:
  boost::beast::http::response<boost::beast::http::string_body> read(bool head) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> p;
    p.body_limit(16 << 20);
    p.skip(head);
    http::read(stream_, buf_, p);
    return p.release();
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buf_;
};

}  // namespace zorv::platform::testing
