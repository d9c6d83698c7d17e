// The HTTP server on libmicrohttpd: requests handed to the handler, whole and streamed
// replies, TLS and basic auth as the web configuration asks.
#include "exporter/http/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include "exporter/base/logfmt.h"
#include "exporter/base/mutex.h"
#include "exporter/base/text.h"
#include "exporter/http/connections.h"
#include "exporter/http/gzip.h"
#include "exporter/http/tls_transport.h"
#include "exporter/http/webconfig.h"

namespace echoround::exporter {
namespace {

constexpr std::size_t kStreamBlock = 256 * 1024;
// libmicrohttpd's messages come as a printf format of its own and their arguments. A
// client can cause one per connection (a failed TLS handshake), so at most
// kLibraryLogBurst are written per kLibraryLogInterval; the next line says how many
// were left out.
constexpr int kLibraryLogBurst = 10;
constexpr std::chrono::seconds kLibraryLogInterval{10};

// The window of the library's log lines and what it let through.
struct LibraryLogWindow {
  Mutex mu;
  std::chrono::steady_clock::time_point start GUARDED_BY(mu);
  int written GUARDED_BY(mu) = 0;
  std::uint64_t left GUARDED_BY(mu) = 0;  // lines left out since the last one written
};

__attribute__((format(printf, 2, 0))) void mhdLog(void* /*cls*/, const char* fmt, va_list ap) {
  static LibraryLogWindow window;
  std::uint64_t leftBefore = 0;
  {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(&window.mu);
    if (now - window.start >= kLibraryLogInterval) {
      window.start = now;
      window.written = 0;
    }
    if (window.written == kLibraryLogBurst) {
      ++window.left;
      return;
    }
    ++window.written;
    leftBefore = window.left;
    window.left = 0;
  }
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text = buf;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (leftBefore == 0) {
    logMessage(LogLevel::kWarn, "http", {{"err", text}});
  } else {
    logMessage(LogLevel::kWarn, "http",
               {{"err", text}, {"left_out_before", std::to_string(leftBefore)}});
  }
}

// A streamed body on its way out, compressed when asked.
struct Stream {
  std::function<bool(std::string&, std::size_t)> next;
  bool gzip = false;
  GzipStream z;
  std::string pending;
  std::size_t at = 0;
  bool ended = false;
};

ssize_t readStream(void* cls, std::uint64_t /*pos*/, char* buf, std::size_t max) {
  auto* s = static_cast<Stream*>(cls);
  while (s->at == s->pending.size()) {
    if (s->ended) return MHD_CONTENT_READER_END_OF_STREAM;
    s->pending.clear();
    s->at = 0;
    if (s->gzip) {
      std::string text;
      const bool more = s->next(text, kStreamBlock);
      s->z.Write(text, s->pending);
      if (!more) {
        s->z.Finish(s->pending);
        s->ended = true;
      }
    } else {
      s->ended = !s->next(s->pending, kStreamBlock);
    }
  }
  const std::size_t n = std::min(max, s->pending.size() - s->at);
  std::memcpy(buf, s->pending.data() + s->at, n);
  s->at += n;
  return static_cast<ssize_t>(n);
}

ssize_t noBody(void*, std::uint64_t, char*, std::size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

void freeStream(void* cls) { delete static_cast<Stream*>(cls); }

// Keys and values whole, with their sizes: a query argument may hold a NUL (%00), which
// a handler must see rather than the text before it.
MHD_Result collectValue(void* cls, MHD_ValueKind /*kind*/, const char* key, std::size_t keySize,
                        const char* value, std::size_t valueSize) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  out->emplace_back(key != nullptr ? std::string(key, keySize) : std::string(),
                    value != nullptr ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

// What a request keeps between the library's calls.
struct RequestState {
  std::function<void()> afterSent;
};

MHD_Result admitConnection(void* cls, const sockaddr* addr, socklen_t len) {
  return static_cast<ConnectionTable*>(cls)->Admit(addr, len) ? MHD_YES : MHD_NO;
}

// The TLS session of a new connection: asks for the client's certificate as configured
// and has GnuTLS check it against the CA (and its names against client_allowed_sans)
// during the handshake, which then fails without one where one is required; and reads
// the client through tls_transport.h.
void setUpTLSSession(MHD_Connection* conn, const TLSSettings& tls, int fd) {
  const ClientAuth auth = tls.clientAuth;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr || info->tls_session == nullptr) return;
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  watchTLSTransport(session, fd);
  if (auth == ClientAuth::kNone) return;
  const bool required = auth == ClientAuth::kRequireAny || auth == ClientAuth::kRequireAndVerify;
  gnutls_certificate_server_set_request(session, required ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  const bool verifies = auth == ClientAuth::kVerifyIfGiven || auth == ClientAuth::kRequireAndVerify;
  if (verifies && !tls.allowedSANs.empty())
    verifyClientSANs(session, fd, required, &tls.allowedSANs);
  else if (verifies)
    gnutls_session_set_verify_cert(session, nullptr, 0);
}

void notifyConnection(void* cls, MHD_Connection* conn, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  auto* server = static_cast<HttpServer*>(cls);
  ConnectionTable* table = &server->connections();
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    if (server->web() != nullptr && server->web()->tls.enabled) {
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (fd != nullptr) forgetTLSTransport(fd->connect_fd);
    }
    if (*socketContext != nullptr) table->Closed(static_cast<ConnectionTable::Conn*>(*socketContext));
    *socketContext = nullptr;
    return;
  }
  const MHD_ConnectionInfo* fd = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* addr =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (fd == nullptr || addr == nullptr || addr->client_addr == nullptr) return;
  const socklen_t len = addr->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                 : sizeof(sockaddr_in);
  *socketContext = table->Started(fd->connect_fd, addr->client_addr, len);
  if (server->web() != nullptr && server->web()->tls.enabled)
    setUpTLSSession(conn, server->web()->tls, fd->connect_fd);
}

ConnectionTable::Conn* connectionOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<ConnectionTable::Conn*>(info->socket_context);
}

void requestCompleted(void* cls, MHD_Connection* conn, void** reqCls,
                      MHD_RequestTerminationCode code) {
  if (ConnectionTable::Conn* c = connectionOf(conn))
    static_cast<HttpServer*>(cls)->connections().RequestDone(c);
  auto* state = static_cast<RequestState*>(*reqCls);
  *reqCls = nullptr;
  if (state == nullptr) return;
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && state->afterSent) state->afterSent();
  delete state;
}

HttpReply unauthorized() {
  HttpReply r;
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"echoround-exporter\", charset=\"UTF-8\"");
  r.body = "unauthorized\n";
  return r;
}

MHD_Result handle(void* cls, MHD_Connection* conn, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload*/, std::size_t* uploadSize,
                  void** reqCls) {
  // The first call of a request only announces it; answer on the second, once the
  // headers are complete and any upload is seen.
  auto* server = static_cast<HttpServer*>(cls);
  if (*reqCls == nullptr) {
    *reqCls = new RequestState;
    if (ConnectionTable::Conn* c = connectionOf(conn)) server->connections().RequestStarted(c);
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // bodies are ignored
    return MHD_YES;
  }
  HttpRequest req;
  req.method = method;
  req.path = url;
  const char* accept = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Accept");
  if (accept != nullptr) req.accept = accept;
  const char* ae = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Accept-Encoding");
  if (ae != nullptr) req.acceptEncoding = ae;
  const MHD_ConnectionInfo* from = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (from != nullptr && from->client_addr != nullptr)
    req.client = clientKey(from->client_addr, from->client_addr->sa_family == AF_INET6
                                                  ? sizeof(sockaddr_in6)
                                                  : sizeof(sockaddr_in));
  MHD_get_connection_values_n(conn, MHD_GET_ARGUMENT_KIND, collectValue, &req.args);
  MHD_get_connection_values_n(conn, MHD_HEADER_KIND, collectValue, &req.headers);

  const std::shared_ptr<const WebConfig> access = server->access();
  const WebConfig* web = access.get();
  HttpReply reply;
  if (web != nullptr && !web->users.empty() &&
      !checkBasicAuth(*web, req.header("Authorization"))) {
    reply = unauthorized();
  } else {
    reply = server->handler()(req);
  }
  static_cast<RequestState*>(*reqCls)->afterSent = std::move(reply.afterSent);

  MHD_Response* resp = nullptr;
  if (req.method == "HEAD" && reply.stream) {
    // A reply to HEAD has no body, so a streamed one is not made at all.
    resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1, noBody, nullptr, nullptr);
    if (resp != nullptr) MHD_set_response_options(resp, MHD_RF_HTTP_1_0_SERVER, MHD_RO_END);
  } else if (reply.stream) {
    auto* s = new Stream;
    s->next = std::move(reply.stream);
    s->gzip = reply.gzip;
    resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, readStream, s,
                                             freeStream);
    if (resp == nullptr) delete s;
  } else {
    std::string body = reply.gzip ? gzipText(reply.body) : std::move(reply.body);
    resp = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", reply.contentType.c_str());
  if (reply.gzip) MHD_add_response_header(resp, "Content-Encoding", "gzip");
  MHD_add_response_header(resp, "Vary", "Accept-Encoding");
  for (const auto& [name, value] : reply.headers)
    MHD_add_response_header(resp, name.c_str(), value.c_str());
  if (web != nullptr) {
    for (const auto& [name, value] : web->headers)
      MHD_add_response_header(resp, name.c_str(), value.c_str());
  }
  const MHD_Result rc = MHD_queue_response(conn, static_cast<unsigned>(reply.status), resp);
  MHD_destroy_response(resp);
  return rc;
}

}  // namespace

std::string HttpRequest::arg(const std::string& name) const {
  for (const auto& [k, v] : args)
    if (k == name) return v;
  return "";
}

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::unique_ptr<HttpServer> HttpServer::Start(const std::string& address, HttpHandler handler,
                                              std::string* bound, std::string* err,
                                              const HttpServerOptions& options) {
  std::vector<Listener> listeners;
  if (!openListeners({address}, &listeners, err)) return nullptr;
  *bound = listeners.front().address;
  return Start(std::move(listeners), std::move(handler), err, options);
}

std::unique_ptr<HttpServer> HttpServer::Start(std::vector<Listener> listeners, HttpHandler handler,
                                              std::string* err, const HttpServerOptions& options) {
  if (listeners.empty()) {
    *err = "no socket to listen on";
    return nullptr;
  }
  const ConnectionLimits& limits = options.limits;
  std::unique_ptr<HttpServer> server(new HttpServer(std::move(handler), options));
  ConnectionTable* table = server->connections_.get();
  // The table admits connections below its own limit; the library's limit, a little
  // above it, is never the one that refuses. Poll, not select: the exporter may hold
  // more than FD_SETSIZE descriptors.
  const unsigned libraryLimit = limits.maxConnections + 8;
  const auto idleSeconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count());
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                   MHD_USE_POLL | MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> common = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(mhdLog), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, libraryLimit, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(notifyConnection), server.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(requestCompleted), server.get()},
  };
  const WebConfig* web = server->web();
  if (web != nullptr && web->tls.enabled) {
    flags |= MHD_USE_TLS;
    const TLSSettings& tls = web->tls;
    common.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.cert.c_str())});
    common.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.key.c_str())});
    common.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(server->priorities_.c_str())});
    if (!tls.clientCA.empty())
      common.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls.clientCA.c_str())});
  }
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    std::vector<MHD_OptionItem> opts = common;
    opts.push_back({MHD_OPTION_LISTEN_SOCKET, listeners[i].fd, nullptr});
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon* daemon = MHD_start_daemon(flags, 0, admitConnection, table, handle, server.get(),
                                          MHD_OPTION_ARRAY, opts.data(), MHD_OPTION_END);
    if (daemon == nullptr) {
      *err = "listen tcp " + listeners[i].address + ": cannot start the HTTP server";
      // The ones handed to a daemon close with it; the rest here.
      for (std::size_t j = i; j < listeners.size(); ++j) ::close(listeners[j].fd);
      return nullptr;
    }
    server->daemons_.push_back(daemon);
  }
  return server;
}

HttpServer::HttpServer(HttpHandler handler, const HttpServerOptions& options)
    : handler_(std::move(handler)),
      web_(options.web),
      priorities_(web_ != nullptr ? tlsPriorities(web_->tls) : std::string()),
      access_(options.web),
      connections_(std::make_unique<ConnectionTable>(options.limits)) {}

std::shared_ptr<const WebConfig> HttpServer::access() const {
  MutexLock lock(&accessMu_);
  return access_;
}

bool HttpServer::UpdateAccess(std::shared_ptr<const WebConfig> next) {
  const TLSSettings none;
  const TLSSettings& was = web_ != nullptr ? web_->tls : none;
  const TLSSettings& is = next->tls;
  const bool sameTLS = was.enabled == is.enabled && was.cert == is.cert && was.key == is.key &&
                       was.clientCA == is.clientCA && was.clientAuth == is.clientAuth &&
                       was.minVersion == is.minVersion && was.maxVersion == is.maxVersion &&
                       tlsPriorities(was) == tlsPriorities(is) &&
                       was.allowedSANs == is.allowedSANs;
  MutexLock lock(&accessMu_);
  access_ = std::move(next);
  return sameTLS;
}

HttpServer::~HttpServer() {
  for (MHD_Daemon* d : daemons_) MHD_stop_daemon(d);
}

}  // namespace echoround::exporter
