#include "msgq/broker_settings.hpp"

#include <unistd.h>

#include <charconv>

#include "config/cipher.hpp"
#include "config/config.hpp"
#include "platform/files.hpp"

namespace agent::msgq {

using platform::Error;
using platform::Result;

namespace {

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int v = 0;
    if (i + 3 > s.size() ||
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr != s.data() + i + 3) {
      return Error::Make("bad percent escape in the broker URL");
    }
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

Result<int> parsePort(std::string_view s) {
  int v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 1 || v > 65535) {
    return Error::Make("bad port \"" + std::string(s) + "\" in the broker URL");
  }
  return v;
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

const config::Value* child(const config::Value& v, const std::string& key) {
  if (v.type != config::ValueType::Map) return nullptr;
  auto it = v.map.find(key);
  return it == v.map.end() ? nullptr : &it->second;
}

bool isMqConfig(const Result<config::Value>& v) {
  if (!v) return false;
  const config::Value* mq = child(*v, "mq");
  return mq != nullptr && mq->type == config::ValueType::Map;
}

}  // namespace

Result<DialSettings> ParseBrokerUrl(const std::string& url) {
  DialSettings d;
  std::string_view rest = url;
  if (rest.starts_with("amqps://")) {
    d.protocol = "amqps";
    d.port = 5671;
    rest.remove_prefix(8);
  } else if (rest.starts_with("amqp://")) {
    d.protocol = "amqp";
    d.port = 5672;
    rest.remove_prefix(7);
  } else {
    return Error::Make("the broker URL must begin with amqp:// or amqps://");
  }
  std::string_view vhost;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    vhost = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return Error::Make("the broker URL names no user (USER@HOST)");
  std::string_view userinfo = rest.substr(0, at);
  std::string_view hostport = rest.substr(at + 1);
  std::string_view user = userinfo;
  if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    user = userinfo.substr(0, colon);
    auto pass = percentDecode(userinfo.substr(colon + 1));
    if (!pass) return pass.Err();
    d.passwd = *pass;
  }
  auto u = percentDecode(user);
  if (!u) return u.Err();
  d.user = *u;
  if (d.user.empty()) return Error::Make("the broker URL names no user (USER@HOST)");
  std::string_view host = hostport;
  if (hostport.starts_with("[")) {  // [v6]:port
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return Error::Make("bad host in the broker URL");
    host = hostport.substr(1, close - 1);
    const auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error::Make("bad host in the broker URL");
      auto p = parsePort(after.substr(1));
      if (!p) return p.Err();
      d.port = *p;
    }
  } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    auto p = parsePort(hostport.substr(colon + 1));
    if (!p) return p.Err();
    d.port = *p;
  }
  if (host.empty()) return Error::Make("the broker URL names no host");
  d.host = std::string(host);
  auto v = percentDecode(vhost);
  if (!v) return v.Err();
  d.vhost = v->empty() ? "/" : *v;
  return d;
}

std::string ShownUrl(const DialSettings& d) {
  const bool v6 = d.host.find(':') != std::string::npos;
  return d.protocol + "://" + d.user + "@" + (v6 ? "[" + d.host + "]" : d.host) + ":" +
         std::to_string(d.port) + "/" + (d.vhost == "/" ? "" : d.vhost);
}

Result<DialSettings> LoadBrokerConfig(const std::string& file) {
  auto text = platform::ReadFile(file);
  if (!text) return text.Err().WithContext("cannot read " + file);
  auto parse = [](const std::string& t) {
    auto v = config::ParseYaml(t);
    if (!isMqConfig(v)) v = config::ParseYaml(config::DecryptBytes(t));
    return v;
  };
  auto doc = parse(*text);
  if (!isMqConfig(doc)) return Error::Make(file + " holds no mq settings (plain or encrypted)");
  // A box merges its vendor file over the environment file; the password
  // often sits there.
  const std::string vendor = dirOf(file) + "vendor.yaml";
  if (file != vendor && !file.ends_with("/vendor.yaml") && platform::FileExists(vendor)) {
    auto vtext = platform::ReadFile(vendor);
    if (!vtext) return vtext.Err().WithContext("cannot read " + vendor);
    auto v = parse(*vtext);
    if (v) config::Merge(*doc, *v);
  }
  const config::Value& mq = *child(*doc, "mq");
  DialSettings d;
  auto text_of = [&](const char* key, std::string& out) -> Error {
    const config::Value* v = child(mq, key);
    if (v == nullptr || v->type == config::ValueType::Map || v->type == config::ValueType::Seq ||
        v->type == config::ValueType::Null) {
      return Error::Make(file + ": mq." + key + " is missing");
    }
    out = v->scalar;
    return {};
  };
  std::string port;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"protocol", &d.protocol},
                          {"host", &d.host},
                          {"port", &port},
                          {"user", &d.user},
                          {"passwd", &d.passwd}}) {
    if (auto e = text_of(key, *out)) return e;
  }
  if (d.protocol != "amqp" && d.protocol != "amqps") {
    return Error::Make(file + ": mq.protocol must be amqp or amqps");
  }
  auto p = parsePort(port);
  if (!p) return Error::Make(file + ": mq.port is not a port");
  d.port = *p;
  if (d.protocol == "amqps") {
    const std::string dir = dirOf(file);
    if (platform::FileExists(dir + "cacert.pem")) d.caFile = dir + "cacert.pem";
    if (platform::FileExists(dir + "rmq-client.cert.pem") &&
        platform::FileExists(dir + "rmq-client.key.pem")) {
      d.certFile = dir + "rmq-client.cert.pem";
      d.keyFile = dir + "rmq-client.key.pem";
    }
  }
  return d;
}

platform::Result<DialSettings> BrokerFromOptions(const BrokerOptions& o) {
  if (o.broker.empty() == o.config.empty()) {
    return Error::Make("give the broker with --broker or --config");
  }
  auto d = o.broker.empty() ? LoadBrokerConfig(o.config) : ParseBrokerUrl(o.broker);
  if (!d) return Error::Make(o.broker.empty() ? d.Err().Text() : "--broker: " + d.Err().Text());
  if (!o.passwordFile.empty()) {
    auto p = platform::ReadFile(o.passwordFile);
    if (!p) return Error::Make("--password-file: " + p.Err().Text());
    d->passwd = p->substr(0, p->find('\n'));
    // A file written on another system ends its line with CR LF.
    if (d->passwd.ends_with('\r')) d->passwd.pop_back();
  }
  for (const auto& [given, field] :
       {std::pair{&o.ca, &d->caFile}, {&o.cert, &d->certFile}, {&o.key, &d->keyFile}}) {
    if (given->empty()) continue;
    if (::access(given->c_str(), R_OK) != 0 || !platform::ReadFile(*given)) {
      return Error::Make("cannot read " + *given);
    }
    *field = *given;
  }
  if (d->certFile.empty() != d->keyFile.empty()) {
    return Error::Make("--cert and --key go together");
  }
  return d;
}

}  // namespace agent::msgq
