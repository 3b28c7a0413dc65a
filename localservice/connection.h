// The service's connections, read with the bounds that cpp-httplib lacks.
//
// The library checks a request line's and a header line's length only after
// it has read the whole line, counts no header lines, and reads a chunked
// body whole whatever the payload limit; and it was built with a listen
// backlog of 5. Its server classes are kept for everything else; only the
// loop over one connection's requests is this unit's own, over a stream that
// counts what the library takes and ends the request when a bound is passed.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace localservice {

inline constexpr std::size_t body_max = 1 << 20;        // a body, in any framing
inline constexpr std::size_t head_max = 64 << 10;       // request line and all header lines
inline constexpr std::size_t line_max = 8 << 10;        // one of them

enum class Refusal { none, uri_too_long, headers_too_large, body_too_large };

// What the request being served on this thread ran into.
Refusal current_refusal();
// Ends the connection after the answer to the request being served, so that
// a body left unread is never taken for the next request.
void close_after_answer();

// The HTTP status and the Hungarian text that refuse a request.
int refusal_status(Refusal refusal);
std::string refusal_message(int status);

// One line per request in the log: method, path and status, with every byte
// outside printable ASCII (and '%') written as %XX, so that a path cannot
// start a line of its own.
void log_request_line(std::string_view method, std::string_view path, int status);

class Listener {
 public:
  virtual ~Listener() = default;
  virtual httplib::Server& http() = 0;
  // Binds 127.0.0.1 on the port (0: any free one) and listens with the
  // system's full backlog. Answers the port, or -1.
  virtual int bind_loopback(int port) = 0;
};

// Plain HTTP, or HTTPS with the certificate and key files when given.
std::unique_ptr<Listener> make_listener(const std::string& tls_cert, const std::string& tls_key);

}  // namespace localservice
