#include <gtest/gtest.h>

#include "config/config.hpp"
#include "tests/support/harness.hpp"

namespace agent::config {
namespace {

ValueType typeOf(const std::string& yaml) {
  auto v = ParseYaml("k: " + yaml);
  EXPECT_TRUE(v.Ok()) << yaml;
  auto it = v->map.find("k");
  return it == v->map.end() ? ValueType::Null : it->second.type;
}

TEST(ConfigYaml, ScalarsAreTypedStrictly) {
  struct Case {
    const char* yaml;
    ValueType type;
  };
  const Case cases[] = {
      {"5672", ValueType::Int},   {"\"5672\"", ValueType::Text}, {"'5672'", ValueType::Text},
      {"-12", ValueType::Int},    {"0x1F", ValueType::Int},      {"!!str 5672", ValueType::Text},
      {"1.5", ValueType::Float},  {"1e3", ValueType::Float},     {"true", ValueType::Bool},
      {"amqp", ValueType::Text},  {"~", ValueType::Null},        {"", ValueType::Null},
      {"5672x", ValueType::Text}, {"[1, 2]", ValueType::Seq},    {"{a: 1}", ValueType::Map},
      {"中文", ValueType::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(typeOf(c.yaml), c.type) << c.yaml;
}

TEST(ConfigYaml, RejectsTextThatIsNotAMappingDocument) {
  EXPECT_FALSE(ParseYaml("a: [").Ok());
  EXPECT_FALSE(ParseYaml("just text").Ok());
  EXPECT_FALSE(ParseYaml(std::string("a: \x01\x02", 5)).Ok());
  EXPECT_TRUE(ParseYaml("").Ok());  // empty document: empty configuration
  // Nested aliases that would expand to 10^9 values are refused, not expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  EXPECT_FALSE(ParseYaml(bomb).Ok());
  // An alias inside its own anchor: a cycle, refused without running out of stack.
  EXPECT_FALSE(ParseYaml("a: &a {b: *a, y: 3}\n").Ok());
  EXPECT_FALSE(ParseYaml("anchors: &a  {<<;: *a, y: 3}\nuse: *a\n").Ok());
}

TEST(ConfigMerge, VendorOverEnvironment) {
  auto env = ParseYaml(R"(
mq: {host: envhost, port: 5672, user: u}
info: {vendor: envvendor, deploy: d}
log: text
list: [1]
)")
                 .Value();
  const auto vendor = ParseYaml(R"(
MQ: {Host: vendorhost, port: "5673", extra: e}
info: vendorinfo
log: {file: x}
list: [2, 3]
new: {a: 1}
)")
                          .Value();
  Merge(env, vendor);
  testing::SetConfig(env);
  EXPECT_EQ(Get("mq.host")->scalar, "vendorhost");     // same type: vendor wins, keys without case
  EXPECT_EQ(Get("mq.port")->type, ValueType::Int);     // text over integer: environment stays
  EXPECT_EQ(Get("mq.user")->scalar, "u");              // sibling survives
  EXPECT_EQ(Get("mq.extra")->scalar, "e");             // only in vendor: added
  EXPECT_EQ(Get("info.vendor")->scalar, "envvendor");  // text over mapping: environment stays
  EXPECT_EQ(Get("log")->scalar, "text");
  EXPECT_EQ(Get("list")->seq.size(), 2u);
  EXPECT_EQ(Get("NEW.A")->integer, 1);
  EXPECT_EQ(Get("mq.missing"), nullptr);
  EXPECT_EQ(Get("mq.host.deeper"), nullptr);
  EXPECT_EQ(OptionalString("info.deploy"), "d");
  EXPECT_EQ(OptionalString("info.absent"), "");
}

TEST(ConfigYaml, KeyWithoutValueIsAbsent) {
  for (const char* yaml : {"info: {deploy: }", "info:\n  deploy:\n", "info: {deploy: ~}",
                           "info: {deploy: null}", "info:\n"}) {
    testing::SetConfig(ParseYaml(yaml).Value());
    EXPECT_EQ(Get("info.deploy"), nullptr) << yaml;
    EXPECT_EQ(OptionalString("info.deploy"), "") << yaml;
  }
  // An empty key in the environment file is filled from the vendor file, and
  // an empty one in the vendor file keeps the environment value.
  auto env = ParseYaml("info: {deploy: , vendor: v}").Value();
  Merge(env, ParseYaml("info: {deploy: east, vendor: }").Value());
  testing::SetConfig(env);
  EXPECT_EQ(OptionalString("info.deploy"), "east");
  EXPECT_EQ(RequireString("info.vendor"), "v");
}

TEST(ConfigInit, DecryptsBothFilesInMemory) {
  testsupport::TempDir dir;
  testsupport::WriteEncrypted(dir / "prod.yaml",
                              "log: {file: /x/agent.log, level: debug}\nmq: {port: 1}\n");
  testsupport::WriteEncrypted(dir / "vendor.yaml", "log: {level: error}\nmq: {port: 2}\n");
  auto [file, level] = InitConfig(dir / "prod.yaml", dir / "vendor.yaml", "log");
  EXPECT_EQ(file, "/x/agent.log");
  EXPECT_EQ(level, "error");
  EXPECT_EQ(RequireInt("mq.port"), 2);
  // A garbled vendor file is ignored.
  testsupport::WriteText(dir / "vendor.yaml", "\x01\x02garbage: [");
  std::tie(file, level) = InitConfig(dir / "prod.yaml", dir / "vendor.yaml", "log");
  EXPECT_EQ(level, "debug");
}

TEST(ConfigInitDeath, FatalStops) {
  testsupport::TempDir dir;
  // Not YAML after decryption: the message on standard output, no line feed.
  testsupport::WriteEncrypted(dir / "bad.yaml", "a: [\n");
  EXPECT_EXIT({ (void)InitConfig(dir / "bad.yaml", dir / "none.yaml", "log"); },
              ::testing::ExitedWithCode(1), "load config failed");
  // A missing file is an empty document: fatal at the log keys.
  EXPECT_EXIT((void)InitConfig(dir / "none.yaml", dir / "none.yaml", "log"),
              ::testing::ExitedWithCode(1), "log.file");
  testsupport::WriteEncrypted(dir / "p.yaml",
                              "mq: {port: \"5672\"}\nlogDaemon: {file: f, level: 3}\n");
  EXPECT_EXIT((void)InitConfig(dir / "p.yaml", dir / "none.yaml", "logDaemon"),
              ::testing::ExitedWithCode(1), "logDaemon.level");
}

TEST(ConfigRequireDeath, MistypedKeysAreFatal) {
  testing::SetConfig(ParseYaml("mq: {port: \"5672\", host: 5}\ninfo: {deploy: 7}").Value());
  EXPECT_EXIT((void)RequireInt("mq.port"), ::testing::ExitedWithCode(1), "mq.port");
  EXPECT_EXIT((void)RequireString("mq.host"), ::testing::ExitedWithCode(1), "mq.host");
  EXPECT_EXIT((void)RequireString("mq.user"), ::testing::ExitedWithCode(1), "mq.user");
  EXPECT_EXIT((void)OptionalString("info.deploy"), ::testing::ExitedWithCode(1), "info.deploy");
}

}  // namespace
}  // namespace agent::config
