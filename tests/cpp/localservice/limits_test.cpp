// What the service refuses and how: oversized requests in every framing,
// foreign browser origins, wrong methods, and what reaches its log; and the
// socket settings that many clients at once depend on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace lstest {
namespace {

// Each test starts a service of its own, sends it requests and judges it by the answers' status
// and failure text, or by its log or sockets. Requests whose exact bytes matter are put together
// with head_of and sent as a Flood through Service::raw, while the others go through the harness's
// JSON helpers or an HTTP client. Tests that look at a user's state sign in first and pass the
// token on to the later calls. The socket tests examine the service process from outside through
// ServiceSockets and are skipped where the system refuses that.
const std::string kApi = "/app/timer/api/";

// The refusal's text; empty when the answer is no JSON failure.
std::string message_of(const json& body) {
  // A missing "success" counts as true, so only an object that says false yields its message. A
  // discarded value is no object and gives the empty text without throwing.
  return body.is_object() && body.value("success", true) == false ? body.value("message", "") : "";
}

std::string head_of(const std::string& method, const std::string& path, const std::string& extra = {}) {
  // The header section stays open: the caller ends it with a blank line in `extra` or in the
  // flood's suffix, or goes on adding header lines through the flood's repeat.
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
}

TEST(LocalServiceLimits, OversizedRequestsAreRefusedBeforeTheyAreReadWhole) {
  Service s;
  const std::string block(65536, 'a');
  // The chunk line gives the size in hexadecimal, and 10000 is 65536, so it has to change together
  // with the block's length.
  const std::string chunk = "10000\r\n" + block + "\r\n";
  struct Row {
    std::string name;
    Flood flood;
    int status;
    std::string message;
  };
  // Each offers 64 MB or more; what the service takes before it refuses is
  // bounded by the limit and what the sockets buffer, far less.
  const Row rows[] = {
      {"chunked body",
       {head_of("POST", kApi + "status.php", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"),
        chunk, 1024, "0\r\n\r\n"},
       413, "A kérés törzse túl nagy (legfeljebb 1 MB)."},
      {"announced body",
       {head_of("POST", kApi + "status.php", "Content-Type: application/json\r\nContent-Length: 536870912\r\n\r\n"),
        block, 1024, ""},
       413, "A kérés törzse túl nagy (legfeljebb 1 MB)."},
      {"many header lines",
       {head_of("GET", "/app/timer_desktop/update/latest.json"), "X-Kitoltes: " + std::string(8000, 'h') + "\r\n",
        8192, "\r\n"},
       431, "A kérés fejlécei túl nagyok."},
      {"one endless header line",
       {head_of("GET", "/app/timer_desktop/update/latest.json", "X-Hosszu: "), block, 1024, "\r\n\r\n"},
       431, "A kérés fejlécei túl nagyok."},
      {"endless address", {"GET /" + block, block, 1024, " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, 414,
       "A kért cím túl hosszú."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh connection, so a refusal that closes one cannot spoil the next row.
    RawAnswer a = s.raw(r.flood);
    EXPECT_EQ(a.status, r.status) << a.head;
    EXPECT_EQ(message_of(a.body), r.message) << a.head;
    // For the chunked row the offer is 1024 times 65545 bytes, about 67 million, so the service
    // has to refuse before some 33 million have gone out.
    EXPECT_LT(a.sent, a.offered / 2);
  }
  // A compressed body would grow past every bound only once inflated.
  auto client = s.client();
  client->set_compress(true);
  // Eight megabytes of one letter pack into a small fraction of the 1 MB limit, so the size on the
  // wire gives no ground for refusal and the encoding itself must be what is refused.
  auto packed = client->Post((kApi + "status.php").c_str(), "{\"note\": \"" + std::string(8 << 20, 'a') + "\"}",
                             "application/json");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 415);
  // Parsing without exceptions turns an answer that is not JSON into an empty message, which fails
  // the comparison instead of ending the test with a throw.
  EXPECT_EQ(message_of(json::parse(packed->body, nullptr, false)), "Tömörített kéréstörzs nem fogadható.");
  // The service is still there and answers in full.
  std::string token = s.login();
  EXPECT_EQ(s.call("status.php", json::object(), token).status, 200);
}

TEST(LocalServiceLimits, AChunkedBodyIsHeldToTheLimitItself) {
  Service s;
  std::string token = s.login();
  struct Row {
    std::size_t pad;
    int status;
  };
  // The second is within the bound on the wire, chunk lines included, but its body is not.
  const Row rows[] = {{900 * 1024, 200}, {(1 << 20) + 10 * 1024, 413}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pad);
    // The JSON type sorts its keys, so "token" comes after the padding. A 200 therefore also shows
    // that the body was put together right to its end.
    std::string body = json{{"token", token}, {"pad", std::string(r.pad, 'p')}}.dump();
    std::ostringstream chunks;
    for (std::size_t at = 0; at < body.size(); at += 32768) {
      std::string part = body.substr(at, 32768);
      // A full part is 32768 bytes and is announced as 8000. The last part is whatever remains,
      // because substr stops at the end: with 921600 bytes of padding, 28 full parts leave a 29th
      // of a little over 4096 bytes.
      chunks << std::hex << part.size() << "\r\n" << part << "\r\n";
    }
    RawAnswer a = s.raw({head_of("POST", kApi + "status.php",
                                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"),
                         chunks.str(), 1, "0\r\n\r\n"});
    EXPECT_EQ(a.status, r.status) << a.head;
    // The accepted row has no failure text to compare.
    if (r.status == 413) {
      EXPECT_EQ(message_of(a.body), "A kérés törzse túl nagy (legfeljebb 1 MB).");
    }
  }
}

TEST(LocalServiceLimits, KeptAliveConnectionsServeEachRequestInTurn) {
  Service s;
  std::string token = s.login();
  std::string body = json{{"token", token}}.dump();
  // The length must match the body exactly, because the next request's first byte follows directly
  // behind it.
  const std::string status = head_of("POST", kApi + "status.php", "Content-Type: application/json\r\nContent-Length: " +
                                                                      std::to_string(body.size()) + "\r\n\r\n") +
                             body;
  // The chunks hold 5, 1 and 1 bytes and join to {"x":1}. This body is valid but has no token,
  // hence the 401 expected in third place.
  const std::string chunked =
      head_of("POST", kApi + "status.php", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") +
      "5\r\n{\"x\":\r\n1\r\n1\r\n1\r\n}\r\n0\r\n\r\n";
  const std::string manifest = head_of("GET", "/app/timer_desktop/update/latest.json", "\r\n");
  // Sent in one piece, so that the next request already waits behind each one.
  RawAnswer a = s.raw({status + manifest + chunked + status, "", 0, ""}, 4);
  // The order proves that each body's end was found correctly, and the last 200 that neither the
  // 204 nor the 401 closed the connection.
  EXPECT_EQ(a.statuses, (std::vector<int>{200, 204, 401, 200}));
}

TEST(LocalServiceLimits, AForeignBrowserOriginIsRefusedBeforeAnythingHappens) {
  // This list replaces the harness's default arguments, so --test-control has to be given again.
  Service s({"--test-control", "--allow-origin", "http://127.0.0.1:5173"});
  std::string token = s.login();
  const httplib::Headers foreign = {{"Origin", "https://evil.example"}};
  // The credentials are the right ones, so the origin is what is left as a reason to refuse the
  // sign-in.
  const json login = {{"email", "demo@taruss.hu"},       {"password", "demo1234"},
                      {"device_uuid", "idegen-eszkoz"}, {"device_name", "Idegen"},
                      {"app_version", "0.2.1"},         {"company_group", "regular"}};
  struct Row {
    std::string path, body, type;
  };
  // A browser sends text/plain to another origin without asking first by a preflight, so the
  // refusal has to come from the request itself and not rest on the content type.
  const Row rows[] = {
      {kApi + "login.php", login.dump(), "text/plain;charset=UTF-8"},
      {kApi + "start.php", json{{"token", token}, {"company_id", 1}, {"task_type_id", 1}}.dump(), "text/plain"},
      {"/app/agent_api/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json"},
      {"/__control/users", json{{"email", "idegen@taruss.hu"}, {"password", "x"}, {"name", "I"}}.dump(),
       "text/plain"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    Answer a = s.post_raw(r.path, r.body, r.type, foreign);
    EXPECT_EQ(a.status, 403) << a.raw;
    EXPECT_EQ(message_of(a.body), "Nem engedélyezett eredet.");
    // Without this header a browser keeps the answer from the page that asked.
    EXPECT_FALSE(a.headers.contains("Access-Control-Allow-Origin"));
  }
  // None of them reached an endpoint: what was received is the sign-in above.
  Answer received = s.get("/__control/requests");
  // Asserted, because the next line indexes the first element. A second element would mean that a
  // refused request was let through to an endpoint.
  ASSERT_EQ(received.body.size(), 1u) << received.raw;
  EXPECT_EQ(received.body[0]["origin"], "");
  Answer status = s.call("status.php", json::object(), token);
  EXPECT_EQ(status.body["active_entry"], nullptr);
  // The account in the refused control request must not exist, so signing in with it has to fail,
  // with whatever status.
  EXPECT_NE(s.call("login.php", {{"email", "idegen@taruss.hu"}, {"password", "x"}}).status, 200);
  // Allowed origins and requests without one (not from a browser) still act.
  EXPECT_EQ(s.post_raw(kApi + "status.php", json{{"token", token}}.dump(), "text/plain",
                       {{"Origin", "http://127.0.0.1:5173"}})
                .status,
            200);
  // This origin is not among the arguments above, so the service has to accept it without being
  // told.
  EXPECT_EQ(s.post_raw(kApi + "status.php", json{{"token", token}}.dump(), "text/plain",
                       {{"Origin", "taruss://localhost"}})
                .status,
            200);
}

TEST(LocalServiceLimits, WrongMethodsAndUnknownPathsSayWhatHappened) {
  Service s;
  struct Row {
    std::string method, path;
    int status;
    std::string allow, message;
  };
  const Row rows[] = {
      {"GET", kApi + "status.php", 405, "POST", "Ezen a címen csak ez a kérésmód használható: POST."},
      {"PUT", kApi + "start.php", 405, "POST", "Ezen a címen csak ez a kérésmód használható: POST."},
      {"DELETE", "/app/agent_api/mcp", 405, "POST", "Ezen a címen csak ez a kérésmód használható: POST."},
      {"POST", "/app/timer_desktop/update/latest.json", 405, "GET",
       "Ezen a címen csak ez a kérésmód használható: GET."},
      {"GET", "/app/nincs/ilyen", 404, "", "Nincs ilyen végpont."},
      {"POST", kApi + "nincs.php", 404, "", "Nincs ilyen végpont."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path);
    // No row carries a token, so a 404 or 405 here also shows that address and method are judged
    // before the sign-in. The two bytes announced are really sent, even with GET.
    RawAnswer a = s.raw({head_of(r.method, r.path, "Content-Length: 2\r\nConnection: close\r\n\r\n{}"), "", 0, ""});
    EXPECT_EQ(a.status, r.status) << a.head;
    EXPECT_EQ(message_of(a.body), r.message);
    if (!r.allow.empty()) {
      // The line breaks on both sides make this match the whole header line, so "Allow: POST, GET"
      // would not pass for POST.
      EXPECT_NE(a.head.find("\r\nAllow: " + r.allow + "\r\n"), std::string::npos) << a.head;
    }
  }
}

TEST(LocalServiceLog, PathsAreWrittenEscaped) {
  Service s;
  // Decoded, the path would hold a line feed, spaces and a carriage return, and one request would
  // look like two lines in the log.
  RawAnswer a = s.raw({"GET /x%0AGET%20/hamis%20200%0D HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                       "", 0, ""});
  EXPECT_EQ(a.status, 404);
  // The line is written once the answer has gone out.
  std::string err = s.dir.path.string() + "/serve.err";
  // Waits at most 250 times 20 ms, about five seconds. The line break in the searched text makes
  // sure the line is complete before the service is stopped.
  for (int i = 0; i < 250 && read_text(err).find(" 404\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Output log = s.stop();
  std::istringstream lines(log.err);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    ++seen;
    // The middle part allows printable ASCII without the space, so a decoded space, control
    // character or accented letter breaks the match.
    EXPECT_TRUE(std::regex_match(line, std::regex("[A-Z]+ [!-~]+ [0-9]{3}"))) << line;
    EXPECT_NE(line, "GET /hamis 200");
  }
  // One request gives exactly one line, and nothing else may be on the error output.
  EXPECT_EQ(seen, 1);
  EXPECT_NE(log.err.find("GET /x%0AGET%20/hamis%20200%0D 404"), std::string::npos) << log.err;
}

// The listening socket and the connections the service accepted.
struct ServiceSockets {
  std::vector<int> listening, accepted;
  std::string refused;
  explicit ServiceSockets(const Service& s) {
    for (int fd : s.sockets(refused)) {
      // Starts at zero, so a socket whose query fails is counted as accepted.
      int listens = 0;
      socklen_t len = sizeof listens;
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &len);
      (listens ? listening : accepted).push_back(fd);
    }
  }
  ~ServiceSockets() {
    // These are copies owned by this object, so closing them leaves the service's own sockets
    // open.
    for (int fd : listening) close(fd);
    for (int fd : accepted) close(fd);
  }
};

TEST(LocalServiceLoad, ListensWithARealBacklog) {
  Service s;
  ServiceSockets sockets(s);
  if (!sockets.refused.empty()) GTEST_SKIP() << sockets.refused;
  ASSERT_EQ(sockets.listening.size(), 1u);
  // For a listening socket the kernel reports its backlog as tcpi_sacked.
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(getsockopt(sockets.listening[0], IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  // The kernel caps a backlog at net.core.somaxconn, so this also needs a host whose limit is at
  // least 128.
  EXPECT_GE(info.tcpi_sacked, 128u);
}

TEST(LocalServiceLoad, KeptAliveConnectionsSendAtOnce) {
  Service s;
  auto client = s.client();
  client->set_keep_alive(true);
  // The first request opens the connection, and keep-alive leaves it open so that there is an
  // accepted socket to examine.
  ASSERT_TRUE(client->Get("/app/timer_desktop/update/latest.json"));
  ServiceSockets sockets(s);
  if (!sockets.refused.empty()) GTEST_SKIP() << sockets.refused;
  ASSERT_EQ(sockets.accepted.size(), 1u);
  // Without it each answer after the first waits for the client's delayed ACK.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(sockets.accepted[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

TEST(LocalServiceLoad, FiftySimultaneousSignInsAllSucceed) {
  Service s;
  constexpr int kClients = 50;
  std::latch go(kClients);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      auto http = s.client();
      // The client is made before the wait, so the fifty threads are released together with just
      // the request left to do.
      go.arrive_and_wait();
      auto r = http->Post((kApi + "login.php").c_str(),
                          json{{"email", "demo@taruss.hu"},
                               {"password", "demo1234"},
                               {"device_uuid", "egyszerre-" + std::to_string(c)}}
                              .dump(),
                          "application/json");
      // A failed connection gives an empty result and is simply not counted, so it shows up as a
      // total below fifty.
      if (r && r->status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
}

}  // namespace
}  // namespace lstest
