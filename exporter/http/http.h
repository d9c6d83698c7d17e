// A small HTTP server on GNU libmicrohttpd: a thread per connection, admitted and timed
// by a ConnectionTable (connections.h), bodies whole or streamed piece by piece, with TLS
// and basic auth as a web configuration (webconfig.h) asks.
#ifndef ECHOROUND_EXPORTER_HTTP_HTTP_H_
#define ECHOROUND_EXPORTER_HTTP_HTTP_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exporter/base/mutex.h"
#include "exporter/http/connections.h"
#include "exporter/http/listeners.h"

struct MHD_Daemon;

namespace echoround::exporter {
struct WebConfig;
}

namespace echoround::exporter {

struct HttpRequest {
  std::string method;
  std::string path;
  std::string accept;
  std::string acceptEncoding;
  std::string client;  // the client's key (connections.h clientKey); "" when unknown
  std::vector<std::pair<std::string, std::string>> args;     // query arguments
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string arg(const std::string& name) const;            // "" when absent
  std::string header(const std::string& name) const;         // any case; "" when absent
};

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;   // compress the body (the handler has checked Accept-Encoding)
  std::string body;    // the body, unless |stream| is set
  // Appends the next piece of a streamed body to |out|; false when the body is
  // complete with it. Called on the connection's thread.
  std::function<bool(std::string& out, std::size_t want)> stream;
  // Called on the connection's thread once the whole reply has gone out.
  std::function<void()> afterSent;
};

// A reply of |status| with |body| as plain text.
inline HttpReply textReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpServerOptions {
  ConnectionLimits limits;
  std::shared_ptr<const WebConfig> web;  // null: plain HTTP, no authentication
};

class HttpServer {
 public:
  // Serves |handler| on each of |listeners|, which it owns from here on (also when it
  // fails): one server thread a listener, all of them admitting into one connection
  // table, so that the limits hold across them. Null with |err| set on failure.
  static std::unique_ptr<HttpServer> Start(std::vector<Listener> listeners, HttpHandler handler,
                                           std::string* err,
                                           const HttpServerOptions& options = {});
  // Listens on |address| alone (openListeners()); |bound| is the address actually bound
  // ("127.0.0.1:9719", "[::]:9719").
  static std::unique_ptr<HttpServer> Start(const std::string& address, HttpHandler handler,
                                           std::string* bound, std::string* err,
                                           const HttpServerOptions& options = {});
  ~HttpServer();  // Stops serving; waits for the connections' threads.
  HttpServer(const HttpServer&) = delete;  // Owns the daemon.
  HttpServer& operator=(const HttpServer&) = delete;

  const HttpHandler& handler() const { return handler_; }
  ConnectionTable& connections() { return *connections_; }
  // The web configuration the server started with: its TLS settings hold until the end.
  const WebConfig* web() const { return web_.get(); }
  // The one whose users and headers apply now. Any thread.
  std::shared_ptr<const WebConfig> access() const EXCLUDES(accessMu_);
  // Applies the users and headers of |next| to the requests from now on. Its TLS
  // settings take effect only at a restart: false when they differ from the running ones.
  bool UpdateAccess(std::shared_ptr<const WebConfig> next) EXCLUDES(accessMu_);

 private:
  HttpServer(HttpHandler handler, const HttpServerOptions& options);
  HttpHandler handler_;
  std::shared_ptr<const WebConfig> web_;
  std::string priorities_;  // GnuTLS's, kept for the daemon's lifetime
  mutable Mutex accessMu_;
  std::shared_ptr<const WebConfig> access_ GUARDED_BY(accessMu_);
  std::unique_ptr<ConnectionTable> connections_;  // outlives the daemons, which use it
  std::vector<MHD_Daemon*> daemons_;  // one a listener
};

}  // namespace echoround::exporter

#endif  // ECHOROUND_EXPORTER_HTTP_HTTP_H_
