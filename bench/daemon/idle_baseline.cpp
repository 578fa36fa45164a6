// The floor an idle worker's memory is weighed against: a program linked with
// the agent's shared libraries, each loaded and initialised (a TLS client
// context, an SQLite connection, a YAML document, an AMQP state, a zip source,
// a formatted string, an HTTP client object), doing nothing more; with
// "exit", it ends there instead of idling (the floor of a process start).
#include <amqp.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <string>

int main(int argc, char** argv) {
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const YAML::Node doc = YAML::Load("a: 1");
  amqp_connection_state_t amqp = amqp_new_connection();
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  const std::string text = fmt::format("{}", doc["a"].as<int>());
  httplib::Client http("127.0.0.1", 1);
  if (argc < 2 || std::string(argv[1]) != "exit") ::pause();
  zip_source_free(src);
  amqp_destroy_connection(amqp);
  sqlite3_close(db);
  SSL_CTX_free(tls);
  return text.empty();
}
