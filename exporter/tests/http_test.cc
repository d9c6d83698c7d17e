#include "exporter/http/http.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "exporter/http/webconfig.h"

namespace echoround::exporter {
namespace {

// One request over a new loopback connection; the whole reply as received, until the
// server closes the connection (the request asks it to).
std::string roundTrip(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

std::string get(int port, const std::string& method, const std::string& path,
                const std::string& headers = "") {
  return roundTrip(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            headers + "\r\n");
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string bodyOf(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "(none)" : reply.substr(at + 4);
}

// A server on a free loopback port with a handler that answers /text whole and /stream
// streamed, counting the streamed bodies it makes.
struct Server {
  std::atomic<int> streams{0};
  std::unique_ptr<HttpServer> http;
  int port = 0;

  explicit Server(HttpServerOptions options = {}) {
    std::string bound, err;
    http = HttpServer::Start(
        "127.0.0.1:0",
        [this](const HttpRequest& req) {
          if (req.path == "/text") return textReply(200, "hello " + req.arg("who") + "\n");
          if (req.path != "/stream") return textReply(404, "not found\n");
          HttpReply r;
          r.stream = [this, left = 3](std::string& out, std::size_t) mutable {
            if (left == 3) ++streams;
            out.append("piece\n");
            return --left > 0;
          };
          return r;
        },
        &bound, &err, options);
    EXPECT_TRUE(http) << err;
    port = std::stoi(bound.substr(bound.rfind(':') + 1));
  }
};

TEST(HttpServer, AnswersWholeAndStreamedBodiesAndHeadWithout) {
  Server s;
  const std::string text = get(s.port, "GET", "/text?who=you");
  EXPECT_EQ(statusLine(text), "HTTP/1.1 200 OK");
  EXPECT_NE(text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(text), "hello you\n");

  const std::string streamed = get(s.port, "GET", "/stream");
  EXPECT_EQ(statusLine(streamed), "HTTP/1.1 200 OK");
  const std::string pieces = bodyOf(streamed);
  std::size_t n = 0;
  for (std::size_t at = pieces.find("piece\n"); at != std::string::npos; at = pieces.find("piece\n", at + 1)) ++n;
  EXPECT_EQ(n, 3u) << pieces;
  EXPECT_EQ(s.streams.load(), 1);

  const std::string head = get(s.port, "HEAD", "/stream");
  EXPECT_NE(statusLine(head).find(" 200 OK"), std::string::npos) << statusLine(head);
  EXPECT_EQ(bodyOf(head), "");
  EXPECT_EQ(s.streams.load(), 1) << "a HEAD reply makes no streamed body";
  EXPECT_EQ(statusLine(get(s.port, "GET", "/nope")), "HTTP/1.1 404 Not Found");
}

TEST(HttpServer, BasicAuthLetsOnlyItsUsersInAndAddsTheConfiguredHeaders) {
  crypt_data data{};
  const char* hash = crypt_r("secret", "$2b$05$abcdefghijklmnopqrstuu", &data);
  ASSERT_NE(hash, nullptr);
  ASSERT_EQ(std::string(hash).rfind("$2b$", 0), 0u) << "no bcrypt in this crypt(3)";
  auto web = std::make_shared<WebConfig>();
  web->users = {{"alice", hash}};
  web->headers = {{"X-Frame-Options", "deny"}};
  HttpServerOptions options;
  options.web = web;
  Server s(options);
  const struct {
    const char* why;
    std::string authorization;
    const char* status;
  } kCases[] = {
      {"no credentials", "", "HTTP/1.1 401 Unauthorized"},
      {"a wrong password", "Basic YWxpY2U6d3Jvbmc=", "HTTP/1.1 401 Unauthorized"},     // alice:wrong
      {"an unknown user", "Basic Ym9iOnNlY3JldA==", "HTTP/1.1 401 Unauthorized"},      // bob:secret
      {"not base64", "Basic !!!", "HTTP/1.1 401 Unauthorized"},
      {"another scheme", "Bearer YWxpY2U6c2VjcmV0", "HTTP/1.1 401 Unauthorized"},
      {"the user", "Basic YWxpY2U6c2VjcmV0", "HTTP/1.1 200 OK"},                       // alice:secret
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string reply = get(s.port, "GET", "/text?who=alice",
                                  c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n");
    EXPECT_EQ(statusLine(reply), c.status);
    EXPECT_NE(reply.find("X-Frame-Options: deny\r\n"), std::string::npos);
    const bool in = std::string(c.status).find("200") != std::string::npos;
    EXPECT_EQ(bodyOf(reply), in ? "hello alice\n" : "unauthorized\n");
    EXPECT_EQ(reply.find("WWW-Authenticate: Basic realm=\"echoround-exporter\"") != std::string::npos, !in);
  }
  EXPECT_EQ(s.streams.load(), 0);
}

}  // namespace
}  // namespace echoround::exporter
