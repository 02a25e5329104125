// HTTPS client layer over OpenSSL 3: one process-wide client context made by
// InitSSL and freed by CloseSSL, and per connection the handshake over a
// connected TCP socket, reads, writes, the decrypted bytes waiting, and the
// release. The server's chain must lead to a trusted root (the system's store,
// plus CACERTS.PEM in the program directory when present) and its certificate
// must name the host; suites without server authentication are never offered.
// The socket runs non-blocking and every wait is cut into slices that look at
// StopFlag. Any thread; a connection is used by one thread at a time; OpenSSL
// locks its own shared state.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>

#include "gateway/core/http_response_reader.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/tls.h"
#include "platform/clock.h"
#include "platform/ipv4.h"
#include "platform/program_dir.h"

struct SSLConnection {
  SSL* ssl = nullptr;
  int sock = -1;
  ~SSLConnection() {
    if (ssl) SSL_free(ssl);
  }
};

namespace {

// Roots an operator adds for the gateway alone, beside the system's store.
constexpr const char* kExtraRootsFile = "CACERTS.PEM";
// Suites offered up to TLS 1.2: every one the library has, apart from those
// without server authentication or without encryption.
constexpr const char* kCipherList = "ALL:!aNULL:!eNULL";

std::atomic<SSL_CTX*> client_context{nullptr};

// Waits, in slices, until the socket is ready for what the library asked
// (want is SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE); false on StopFlag,
// after the client wait limit counted from since, or on a socket error.
bool WaitFor(int sock, int want, uint32_t since) {
  for (;;) {
    if (StopFlag.load() != 0) return false;
    const uint32_t limit = HttpWaitLimitMs();
    const uint32_t spent = plat::TickMs() - since;
    if (spent >= limit) return false;
    const uint32_t slice = limit - spent < kHttpWaitSliceMs ? limit - spent : kHttpWaitSliceMs;
    pollfd p{sock, static_cast<short>(want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    const int r = poll(&p, 1, static_cast<int>(slice));
    if (r > 0) return (p.revents & POLLNVAL) == 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool SetNonBlocking(int sock) {
  const int flags = fcntl(sock, F_GETFL);
  return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sets what the server's certificate must name: an IPv4 literal is matched
// against its IP addresses (and sends no server name), a name against its
// DNS names (and is sent as the server name).
bool SetExpectedHost(SSL* ssl, const char* host) {
  in_addr address{};
  if (plat::ParseIPv4(host, &address)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&address), sizeof address) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
}

unsigned long LastError(SSL* ssl, int result) {
  const unsigned long queued = ERR_peek_last_error();
  return queued != 0 ? queued : static_cast<unsigned long>(SSL_get_error(ssl, result));
}

}  // namespace

int InitSSL() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    WriteDebugLog("SSL Initialization Failed");
    return 0;
  }
  SSL_CTX_set_options(context, SSL_OP_ALL);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool ok = SSL_CTX_set_cipher_list(context, kCipherList) == 1;
  ok = ok && SSL_CTX_set_default_verify_paths(context) == 1;
  const std::string extra = plat::ProgramDir() + kExtraRootsFile;
  if (ok && FileExists(extra)) ok = SSL_CTX_load_verify_locations(context, extra.c_str(), nullptr) == 1;
  if (!ok) {
    SSL_CTX_free(context);
    WriteDebugLog("SSL Initialization Failed");
    return 0;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX* old = client_context.exchange(context);
  if (old) SSL_CTX_free(old);
  return 1;
}

void CloseSSL() {
  SSL_CTX* old = client_context.exchange(nullptr);
  if (old) SSL_CTX_free(old);
}

SSLConnection* SSLConnect(int sock, const char* host) {
  ERR_clear_error();
  SSL_CTX* context = client_context.load();
  SSL* ssl = context ? SSL_new(context) : nullptr;
  if (!ssl) {
    DebugLogf("SSL_new:  Error %lX", ERR_get_error());
    return nullptr;
  }
  auto connection = std::make_unique<SSLConnection>();
  connection->ssl = ssl;
  connection->sock = sock;
  if (!SetNonBlocking(sock) || SSL_set_fd(ssl, sock) != 1) {
    DebugLogf("SSL_set_fd:  Error %lX", ERR_get_error());
    return nullptr;
  }
  if (!host || !*host || !SetExpectedHost(ssl, host)) {
    DebugLogf("SSL_connect:  Error %lX making SSL connection", ERR_get_error());
    return nullptr;
  }
  const uint32_t since = plat::TickMs();
  for (;;) {
    const int result = SSL_connect(ssl);
    if (result == 1) break;
    const int reason = SSL_get_error(ssl, result);
    if ((reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) && WaitFor(sock, reason, since)) continue;
    DebugLogf("SSL_connect:  Error %lX making SSL connection", LastError(ssl, result));
    return nullptr;
  }
  // The handshake verified the chain and the name; a server that sent no
  // certificate at all is refused as well.
  X509* peer = SSL_get1_peer_certificate(ssl);
  const bool verified = peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
  X509_free(peer);
  if (!verified) {
    DebugLogf("SSL_connect:  Error %lX making SSL connection", static_cast<unsigned long>(SSL_get_verify_result(ssl)));
    return nullptr;
  }
  return connection.release();
}

void SSLFree(SSLConnection* connection) { std::unique_ptr<SSLConnection> owned(connection); }

int SSLWriteData(SSLConnection* connection, const void* data, int length) {
  if (!connection || !data || length <= 0) return -1;
  const char* bytes = static_cast<const char*>(data);
  int written = 0;
  uint32_t since = plat::TickMs();
  ERR_clear_error();
  while (written < length) {
    const int n = SSL_write(connection->ssl, bytes + written, length - written);
    if (n > 0) {
      written += n;
      since = plat::TickMs();
      continue;
    }
    const int reason = SSL_get_error(connection->ssl, n);
    if ((reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) && WaitFor(connection->sock, reason, since))
      continue;
    return -1;
  }
  return written;
}

int SSLReadData(SSLConnection* connection, void* buffer, int size) {
  if (!connection || !buffer || size <= 0) return -1;
  const uint32_t since = plat::TickMs();
  ERR_clear_error();
  for (;;) {
    const int n = SSL_read(connection->ssl, buffer, size);
    if (n > 0) return n;
    const int reason = SSL_get_error(connection->ssl, n);
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    if ((reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) && WaitFor(connection->sock, reason, since))
      continue;
    return -1;
  }
}

int SSLPendingData(SSLConnection* connection) { return connection ? SSL_pending(connection->ssl) : -1; }
