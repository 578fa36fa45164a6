// Where the centre's tools find the broker: a URL given by the operator, or
// a box's own configuration file.
#pragma once

#include <string>

#include "msgq/client.hpp"
#include "platform/error.hpp"

namespace agent::msgq {

// "amqp[s]://USER[:PASS]@HOST[:PORT][/VHOST]"; user, password and vhost may be
// percent-encoded. The password is usually left out of the URL and read from
// a file instead.
platform::Result<DialSettings> ParseBrokerUrl(const std::string& url);
// The URL as it may be shown: no password.
std::string ShownUrl(const DialSettings& d);
// The box's own configuration (mq.protocol, mq.host, mq.port, mq.user,
// mq.passwd), plain YAML or encrypted with the file cipher. For amqps the TLS
// files a box keeps beside it (cacert.pem, rmq-client.cert.pem,
// rmq-client.key.pem) are used when present.
platform::Result<DialSettings> LoadBrokerConfig(const std::string& file);

// The broker options the centre's tools share: --broker or --config, with
// --password-file and the TLS files.
struct BrokerOptions {
  std::string broker, passwordFile, ca, cert, key, config;
};
// The settings they name; the error text says which option is wrong.
platform::Result<DialSettings> BrokerFromOptions(const BrokerOptions& o);

}  // namespace agent::msgq
