// Dialling the broker, plain or over TLS, and logging in.
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>

#include "msgq/connection_impl.hpp"
#include "msgq/identity.hpp"

namespace agent::msgq {

using platform::Error;
using platform::Result;

namespace {

// Bounds the TCP connect and the TLS handshake of one dial.
constexpr int kDialTimeoutSeconds = 30;

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The library's own name check knows DNS names only, so a broker addressed by
// IP could never be verified: OpenSSL checks the name or the address instead,
// during the handshake.
Error verifyPeerName(SSL_CTX* ctx, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  int ok;
  if (isIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  if (ok != 1) return Error::Make("cannot verify the broker as " + QuoteText(host));
  return {};
}

Error configureTls(amqp_socket_t* sock, const DialSettings& d) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  if (ctx == nullptr) return Error::Make("no TLS context");
  if (d.caFile.empty()) {
    (void)SSL_CTX_set_default_verify_paths(ctx);
  } else if (amqp_ssl_socket_set_cacert(sock, d.caFile.c_str()) != AMQP_STATUS_OK) {
    // No readable authorities: trust nothing rather than some default store.
    SSL_CTX_set_cert_store(ctx, X509_STORE_new());
  }
  // The client pair is optional: without it no certificate is presented.
  if (!d.certFile.empty() && !d.keyFile.empty()) {
    (void)amqp_ssl_socket_set_key(sock, d.certFile.c_str(), d.keyFile.c_str());
  }
  amqp_ssl_socket_set_verify_peer(sock, 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  return verifyPeerName(ctx, d.host);
}

std::string loginFailure(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return libraryText(r.library_error);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
    return ExceptionText(m->reply_code, toString(m->reply_text));
  }
  return "login failed";
}

}  // namespace

std::string BrokerUrl(const std::string& protocol, const std::string& user, const std::string& host,
                      std::int64_t port) {
  auto escape = [](const std::string& s) {
    std::string out;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += ch;
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}@{}{}{}:{}/", protocol, escape(user), v6 ? "[" : "", host,
                     v6 ? "]" : "", port);
}

Result<amqp_connection_state_t> Dial(const DialSettings& d) {
  amqp_connection_state_t st = amqp_new_connection();
  if (st == nullptr) return Error::Make("cannot allocate a connection");
  auto fail = [&st](const std::string& text) {
    amqp_destroy_connection(st);
    return Error::Make(text);
  };
  amqp_socket_t* sock = nullptr;
  if (d.protocol == "amqp") {
    sock = amqp_tcp_socket_new(st);
  } else if (d.protocol == "amqps") {
    sock = amqp_ssl_socket_new(st);
    if (sock) {
      if (auto err = configureTls(sock, d)) return fail(err.Text());
    }
  } else {
    return fail("unsupported protocol " + QuoteText(d.protocol));
  }
  if (sock == nullptr) return fail("cannot create the socket");
  timeval tv{d.timeoutSeconds, 0};
  const int rc = amqp_socket_open_noblock(sock, d.host.c_str(), d.port, &tv);
  if (rc != AMQP_STATUS_OK) return fail(libraryText(rc));
  amqp_table_entry_t cap;
  cap.key = amqp_cstring_bytes("consumer_cancel_notify");
  cap.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  cap.value.value.boolean = 1;
  amqp_table_entry_t entries[2];
  entries[0].key = amqp_cstring_bytes("connection_name");
  entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[0].value.value.bytes = bytesOf(d.name);
  entries[1].key = amqp_cstring_bytes("capabilities");
  entries[1].value.kind = AMQP_FIELD_KIND_TABLE;
  entries[1].value.value.table = amqp_table_t{1, &cap};
  amqp_table_t props{d.cancelNotify ? 2 : 1, entries};
  // The login exchange is bounded too: a peer that accepts and then says
  // nothing must not hold the caller.
  (void)amqp_set_handshake_timeout(st, &tv);
  (void)amqp_set_rpc_timeout(st, &tv);
  const amqp_rpc_reply_t r =
      amqp_login_with_properties(st, d.vhost.c_str(), 0, 131072, kHeartbeatSeconds, &props,
                                 AMQP_SASL_METHOD_PLAIN, d.user.c_str(), d.passwd.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(loginFailure(r));
  (void)amqp_set_rpc_timeout(st, nullptr);
  return st;
}

}  // namespace agent::msgq
