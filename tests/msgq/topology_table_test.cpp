#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgq/connection.hpp"
#include "msgq/connection_impl.hpp"

namespace agent::msgq {
namespace {

using Names = std::vector<std::string>;

TEST(GroupExchanges, NamesInBindingOrder) {
  const struct {
    Names elements;
    Names want;
  } cases[] = {
      {{"m", "p", "o"}, {"m", "p", "o", "m.p", "m.o", "p.o", "m.p.o"}},
      {{"m", "p", "o", "d"},
       {"m", "p", "o", "d", "m.p", "m.o", "m.d", "p.o", "p.d", "o.d", "m.p.o", "m.p.d", "m.o.d",
        "p.o.d", "m.p.o.d"}},
      {{"only"}, {"only"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupExchanges(c.elements), c.want);
}

TEST(ExchangeForKey, OnlyTheExactKeysLeaveTheConnectionExchange) {
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"agent.heart", "agent.heart.exchange"},
      {"agent.report.fixband", "agent.fixband"},
      {"agent.heart.x", "agent"},
      {"agent.heartbeat", "agent"},
      {"agent.report.fixband.x", "agent"},
      {"agent.report.init", "agent"},
      {"", "agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExchangeForKey(c.key, "agent"), c.want) << c.key;
}

TEST(ExceptionText, QuotesTheReplyTextAsTheClientDoes) {
  const struct {
    int code;
    std::string reason;
    const char* want;
  } cases[] = {
      {320, "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'",
       R"(Exception (320) Reason: "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'")"},
      {406, R"(say "hi" \ there)", R"(Exception (406) Reason: "say \"hi\" \\ there")"},
      {501, "tab\there\nnl\x01\x7f", R"(Exception (501) Reason: "tab\there\nnl\x01\x7f")"},
      {404, "caf\xc3\xa9 \xe2\x80\xa8", R"(Exception (404) Reason: "café \u2028")"},
      {404, "bad\xff", R"(Exception (404) Reason: "bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExceptionText(c.code, c.reason), c.want);
}

}  // namespace
}  // namespace agent::msgq
