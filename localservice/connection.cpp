#include "localservice/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace localservice {
namespace {

// A body is counted on the wire; a chunked one has room for its chunk lines
// and trailers here, and the routes hold the body itself to body_max.
constexpr std::size_t kBodyWireMax = body_max + head_max;
// What is still read, and thrown away, after a refusal, so that the client
// reads the answer before the connection is reset.
constexpr std::size_t kDrainMax = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);

// Held while a log line is written, so that lines from different worker threads come out one at a
// time.
std::mutex log_mutex;

// 5 s and 500000 us give 5500; a part below one millisecond is dropped.
int timeout_ms(time_t sec, time_t usec) { return int(sec * 1000 + usec / 1000); }

// One accepted socket, plain when ssl_ is null. It has no destructor that closes anything: the
// owner must call finish once, as the last use. The buffer outlives a request, since a read may
// bring in the first bytes of the next one.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, SSL* ssl, int read_ms, int write_ms)
      : fd_(fd), ssl_(ssl), read_ms_(read_ms), write_ms_(write_ms) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Buffered bytes are checked first, because poll knows nothing of bytes already taken from the
  // socket.
  bool is_readable() const override { return buffered() || wait(POLLIN, read_ms_); }
  bool is_writable() const override { return wait(POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    // After a refusal reads keep failing until begin_request, so the library gives the request up.
    if (refusal_ != Refusal::none) return -1;
    if (pos_ == len_) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    // May let through fewer bytes than asked, up to the end of the head or to a bound; the library
    // reads again for the rest.
    std::size_t n = admit(std::min(size, len_ - pos_));
    if (n == 0) return -1;
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    ssize_t n;
    if (ssl_) {
      // SSL_write takes an int length, hence the cap; the return value tells the caller how much
      // is left to send.
      n = SSL_write(ssl_, ptr, int(std::min<size_t>(size, INT_MAX)));
      if (n <= 0) return -1;
    } else {
      do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
    }
    if (n > 0) written_ += std::size_t(n);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // Waits up to the keep-alive time for the next request to begin.
  bool next_request_within(int ms) const { return buffered() || wait(POLLIN, ms); }

  // Leaves buf_, pos_ and len_ alone, since they may already hold the start of this request.
  void begin_request() {
    in_head_ = true;
    head_bytes_ = line_bytes_ = line_index_ = body_bytes_ = written_ = 0;
    last_ = 0;
    refusal_ = Refusal::none;
    close_ = false;
  }

  Refusal refusal() const { return refusal_; }
  bool must_close() const { return close_ || refusal_ != Refusal::none; }
  void close_after_answer() { close_ = true; }

  // The library answers a refused header line; a refused request line it
  // leaves unanswered.
  void answer_refusal_if_unanswered() {
    // Once a byte has gone out an answer has begun, and a second one would garble it.
    if (refusal_ == Refusal::none || written_ > 0) return;
    int status = refusal_status(refusal_);
    std::string body = nlohmann::json{{"success", false}, {"message", refusal_message(status)}}.dump();
    const char* reason = status == 414 ? "URI Too Long" : status == 413 ? "Payload Too Large"
                                                                        : "Request Header Fields Too Large";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t at = 0; at < answer.size();) {
      ssize_t n = write(answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += std::size_t(n);
    }
    log_request_line("-", "-", status);
  }

  // After a refusal the rest of the request is read for a moment, with a
  // bound, so that closing with it unread does not reset the answer away.
  void finish() {
    // Has to come before the write side is shut, as it still sends the TLS closing alert.
    if (ssl_) SSL_shutdown(ssl_);
    if (must_close()) {
      ::shutdown(fd_, SHUT_WR);
      auto until = std::chrono::steady_clock::now() + kDrainTime;
      char scrap[16384];
      // Ends at 1 MiB, after about a second or when the client closes. The 100 ms waits bring the
      // clock check round again while nothing arrives. Under TLS the raw bytes are read, as they
      // are thrown away undecrypted.
      for (std::size_t drained = 0; drained < kDrainMax && std::chrono::steady_clock::now() < until;) {
        if (!wait(POLLIN, 100)) continue;
        ssize_t n = ::recv(fd_, scrap, sizeof scrap, 0);
        if (n <= 0) break;
        drained += std::size_t(n);
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (ssl_) SSL_free(ssl_);
  }

 private:
  // SSL_pending counts bytes that OpenSSL has already decrypted, which poll on the socket would
  // not show.
  bool buffered() const { return pos_ < len_ || (ssl_ && SSL_pending(ssl_) > 0); }

  // An interrupted poll starts again with the full time. An error or a hangup also counts as
  // ready; the read or write that follows then reports it.
  bool wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int n;
    do n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    return n > 0;
  }

  // Overwrites the buffer from its start, so it may be called just when pos_ has reached len_. A
  // TLS close alert gives 0, like the end of a plain stream; other TLS failures give -1.
  ssize_t fill() {
    ssize_t n;
    if (ssl_) {
      n = SSL_read(ssl_, buf_, int(sizeof buf_));
      if (n <= 0) return SSL_get_error(ssl_, int(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    } else {
      do n = ::recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
    }
    pos_ = 0;
    len_ = std::size_t(n);
    return n;
  }

  // How many of the next n buffered bytes the bounds let through; none
  // means the request is refused.
  std::size_t admit(std::size_t n) {
    if (!in_head_) {
      // The limit is 1048576 + 65536 = 1114112 bytes. With 1114000 counted and 500 asked for, 112
      // pass, and the next read gets 0 and is refused. The count cannot pass the limit, so the
      // subtraction does not wrap.
      n = std::min(n, kBodyWireMax - body_bytes_);
      if (n == 0) refusal_ = Refusal::body_too_large;
      body_bytes_ += n;
      return n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      char c = buf_[pos_ + i];
      ++head_bytes_;
      ++line_bytes_;
      // The 8192nd byte of a line passes and the 8193rd is refused. The i bytes before it are
      // still handed out; the read after that fails.
      if (line_bytes_ > line_max || head_bytes_ > head_max) {
        refusal_ = line_index_ == 0 ? Refusal::uri_too_long : Refusal::headers_too_large;
        return i;
      }
      if (c == '\n') {
        // The empty line after the header lines; the body follows.
        if (line_bytes_ == 2 && last_ == '\r' && line_index_ > 0) {
          // Stopping here leaves body bytes that are already buffered to the next read, which
          // counts them against the body's bound and not the head's.
          in_head_ = false;
          return i + 1;
        }
        ++line_index_;
        line_bytes_ = 0;
      }
      last_ = c;
    }
    return n;
  }

  using AddressOf = int (*)(int, sockaddr*, socklen_t*);
  // When the call fails, ip and port stay as they were; an address of another family gives an
  // empty ip.
  void address(AddressOf of, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (of(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int fd_;
  SSL* ssl_;
  int read_ms_, write_ms_;
  char buf_[16384];
  std::size_t pos_ = 0, len_ = 0;
  bool in_head_ = true;
  std::size_t head_bytes_ = 0, line_bytes_ = 0, line_index_ = 0, body_bytes_ = 0, written_ = 0;
  // The previous byte of the head, kept across reads so that a CR and LF split between two buffers
  // are still seen as a pair.
  char last_ = 0;
  Refusal refusal_ = Refusal::none;
  bool close_ = false;
};

thread_local Connection* serving = nullptr;

// Clears the pointer on every way out of the scope, an exception included, so it cannot outlive
// the connection.
struct Serving {
  explicit Serving(Connection& c) { serving = &c; }
  ~Serving() { serving = nullptr; }
};

template <class Base>
class Bounded final : public Base, public Listener {
 public:
  using Base::Base;

  httplib::Server& http() override { return *this; }

  int bind_loopback(int port) override {
    // The library's default sets SO_REUSEPORT, which lets a second service
    // bind a port already served and split the requests between two
    // databases; SO_REUSEADDR only allows a rebind over TIME_WAIT.
    this->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int bound = port == 0 ? this->bind_to_any_port("127.0.0.1") : this->bind_to_port("127.0.0.1", port) ? port : -1;
    // The library was built with a backlog of 5; listening again raises it.
    if (bound <= 0 || ::listen(this->svr_sock_, SOMAXCONN) != 0) return -1;
    return bound;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Blocking reads and writes, each bounded by the server's timeouts.
    timeval read_limit{this->read_timeout_sec_, suseconds_t(this->read_timeout_usec_)};
    timeval write_limit{this->write_timeout_sec_, suseconds_t(this->write_timeout_usec_)};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
    SSL* ssl = nullptr;
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) {
      ssl = SSL_new(this->ssl_context());
      // The socket timeouts set above bound the handshake's reads and writes too. No Connection
      // exists yet, so a failure is cleaned up here.
      if (!ssl || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
        if (ssl) SSL_free(ssl);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
      }
    }
    Connection conn(sock, ssl, timeout_ms(this->read_timeout_sec_, this->read_timeout_usec_),
                    timeout_ms(this->write_timeout_sec_, this->write_timeout_usec_));
    bool ok = true;
    int keep_alive_ms = timeout_ms(this->keep_alive_timeout_sec_, 0);
    for (std::size_t left = this->keep_alive_max_count_; left > 0 && this->is_running(); --left) {
      if (!conn.next_request_within(keep_alive_ms)) break;
      conn.begin_request();
      bool closed = false;
      {
        Serving on(conn);
        // left == 1 tells the library to close the connection with this answer, the last that the
        // keep-alive count allows.
        ok = this->process_request(conn, left == 1, closed, nullptr);
      }
      conn.answer_refusal_if_unanswered();
      if (!ok || closed || conn.must_close()) break;
    }
    conn.finish();
    return ok;
  }
};

}  // namespace

Refusal current_refusal() { return serving ? serving->refusal() : Refusal::none; }

void close_after_answer() {
  if (serving) serving->close_after_answer();
}

int refusal_status(Refusal refusal) {
  switch (refusal) {
    case Refusal::uri_too_long: return 414;
    case Refusal::headers_too_large: return 431;
    case Refusal::body_too_large: return 413;
    case Refusal::none: break;
  }
  return 400;
}

std::string refusal_message(int status) {
  switch (status) {
    case 400: return "Hibás kérés.";
    case 403: return "Nem engedélyezett eredet.";
    case 404: return "Nincs ilyen végpont.";
    case 413: return "A kérés törzse túl nagy (legfeljebb 1 MB).";
    case 414: return "A kért cím túl hosszú.";
    case 415: return "Tömörített kéréstörzs nem fogadható.";
    case 431: return "A kérés fejlécei túl nagyok.";
    case 500: return "Belső szerverhiba.";
    default: return "A kérés nem teljesíthető.";
  }
}

// A path of `/a b%` is logged as `/a%20b%25`. Spaces are escaped too, so the three fields stay
// apart. The unsigned char keeps a byte such as 0xC3 from being sign-extended before %02X prints
// it.
void log_request_line(std::string_view method, std::string_view path, int status) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (c > ' ' && c < 0x7f && c != '%') {
        out += char(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  };
  std::string line = escaped(method) + " " + escaped(path) + " " + std::to_string(status) + "\n";
  std::lock_guard lock(log_mutex);
  std::fputs(line.c_str(), stderr);
}

// The certificate alone decides; cmd_serve has made sure that the key comes with it. Files that
// cannot be loaded show up later, in serve's is_valid check.
std::unique_ptr<Listener> make_listener(const std::string& tls_cert, const std::string& tls_key) {
  if (tls_cert.empty()) return std::make_unique<Bounded<httplib::Server>>();
  return std::make_unique<Bounded<httplib::SSLServer>>(tls_cert.c_str(), tls_key.c_str());
}

}  // namespace localservice
