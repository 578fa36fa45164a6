// What the operator gives on the command line, checked: the broker to reach,
// the boxes to address, rollout limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgq/client.hpp"
#include "platform/error.hpp"

namespace agent::ctl {

// "amqp[s]://USER[:PASS]@HOST[:PORT][/VHOST]"; user, password and vhost may be
// percent-encoded. The password is usually left out of the URL and read from
// a file instead.
platform::Result<msgq::DialSettings> ParseBrokerUrl(const std::string& url);
// The URL as it may be shown: no password.
std::string ShownUrl(const msgq::DialSettings& d);
// The box's own configuration (mq.protocol, mq.host, mq.port, mq.user,
// mq.passwd), plain YAML or encrypted with the file cipher. For amqps the TLS
// files a box keeps beside it (cacert.pem, rmq-client.cert.pem,
// rmq-client.key.pem) are used when present.
platform::Result<msgq::DialSettings> LoadBrokerConfig(const std::string& file);

// A serial number must stay one word of a routing key.
platform::Error CheckSn(const std::string& sn);
// Serials from --sn values (comma lists) and a file (one a line, "#"
// comments), in the order given, each once.
platform::Result<std::vector<std::string>> CollectSns(const std::vector<std::string>& values,
                                                      const std::string& file);

// "N" or "P%" of total; a percentage rounds up for a window (at least 1) and
// down for a failure threshold.
enum class Round { Up, Down };
platform::Result<std::int64_t> ParseLimit(const std::string& text, std::int64_t total, Round r);

}  // namespace agent::ctl
