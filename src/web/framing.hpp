#pragma once
// How a request's head frames it: where its body ends, whether the connection stays open after it,
// and whether its Host can be believed. Decided here, once, from every field line of the head, so
// that no proxy in front of us can read the same bytes as a different sequence of requests than
// we do. A head this refuses is answered and its connection closed: nothing after it is read as a
// request.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace vekt::web {

// The fault in a request head's framing, or nullopt when it frames the request unambiguously:
// - Transfer-Encoding in an HTTP/1.0 request, together with Content-Length, not ending in
//   "chunked", or with "chunked" twice: 400;
// - a transfer coding other than "chunked" (which the server does not decode): 501;
// - more than one Host, or a Host that is not a host name or address with an optional port: 400.
// Content-Length values are checked by the parser itself (two different values: 400).
std::optional<HttpError> framing_fault(const Headers& head, unsigned version);

// Everything of a request but its body's bytes: its head, every chunk-size line with its
// extensions, the trailer section. All of it together is held to one limit, the head's, so that a
// client cannot make the server read and keep metadata without end beside a body that stays within
// its own limit; and a field line folded over lines (obs-fold), which a proxy in front may join
// otherwise than we do, is refused wherever it stands. The reader hands over the bytes of each
// parser step as it goes; a refusal ends the request's connection.
class RequestMetadata {
 public:
  explicit RequestMetadata(std::size_t limit) : left_(limit) {}
  // The bytes of one step that went to the request's metadata (a head, a chunk line, the last
  // chunk with the trailer section): 431 past the limit, 400 for a folded field line.
  std::optional<HttpError> took(std::string_view bytes);
  // A step whose bytes went to the body: a field line cannot be folded across it.
  void took_body() { line_start_ = false; }
  // `pending` bytes wait for the end of their line or section: 431 once they fill what is left,
  // since the step that ends them would pass the limit.
  std::optional<HttpError> waiting(std::size_t pending) const;
  // How many more bytes of metadata may still come.
  std::size_t left() const { return left_; }

 private:
  std::size_t left_;
  bool line_start_ = false;  // the last step ended a line: a blank or tab next would fold it
};

// The refusal of a request whose metadata passes the head's limit: 431.
HttpError metadata_too_large();

// Whether the connection stays open after this request: "close" in any Connection line ends it;
// an HTTP/1.0 request keeps it only with "keep-alive" in one.
bool keeps_alive(const Headers& head, unsigned version);

// Whether the head announces a body: a Transfer-Encoding, or a Content-Length other than 0.
bool announces_body(const Headers& head);

// A Host value taken apart: the host (an IPv6 address without its brackets) and the port text
// (empty when none is given).
struct HostPort {
  std::string host;
  std::string port;
};
// nullopt when `value` is not reg-name (letters, digits, "-", ".", "_"), an IPv4 address or a
// bracketed IPv6 address, followed by an optional ":" and at most five digits. The empty value
// (a Host the client had no authority for) reads as an empty host.
std::optional<HostPort> parse_host(std::string_view value);

}  // namespace vekt::web
