#include "utils/asn/range_table.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::asn {
namespace {

using Records = std::vector<std::vector<std::string>>;

Records readAll(RangeTableReader& reader) {
  Records out;
  std::vector<std::string_view> fields;
  while (reader.Next(fields)) out.emplace_back(fields.begin(), fields.end());
  return out;
}

Records readAll(std::string_view text) {
  RangeTableReader reader(text);
  return readAll(reader);
}

// Through a pipe and a buffer of bufferSize bytes, so records and quoted
// fields straddle refills and the buffer has to grow.
Records readStreamed(const std::string& text, std::size_t bufferSize) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  RangeTableReader reader(fds[0], bufferSize);
  Records out = readAll(reader);
  EXPECT_EQ(reader.ReadErrno(), 0);
  ::close(fds[0]);
  return out;
}

struct ReaderCase {
  const char* name;
  std::string input;
  Records want;
};

TEST(RangeTableReader, ReadsRecordsWithLenientQuotes) {
  const std::vector<ReaderCase> cases = {
      {"tabs separate fields", "a\tb\tc\n", {{"a", "b", "c"}}},
      {"last line without line feed", "a\tb\nc\td", {{"a", "b"}, {"c", "d"}}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n\n", {{"a"}, {"b"}}},
      {"records of any length", "a\nb\tc\td\te\tf\n", {{"a"}, {"b", "c", "d", "e", "f"}}},
      {"trailing tab gives an empty field", "a\t\n", {{"a", ""}}},
      {"blank line is a record", " \n", {{" "}}},
      {"crlf is a line feed", "a\tb\r\nc\r\n", {{"a", "b"}, {"c"}}},
      {"carriage return before end of input dropped", "a\r", {{"a"}}},
      {"carriage return inside a line kept", "a\rb\n", {{"a\rb"}}},
      {"quote inside unquoted field is text", "a\"b\tc\"\n", {{"a\"b", "c\""}}},
      {"quoted field holds a tab", "\"a\tb\"\tc\n", {{"a\tb", "c"}}},
      {"doubled quote", "\"a\"\"b\"\n", {{"a\"b"}}},
      {"empty quoted fields", "\"\"\t\"\"\n", {{"", ""}}},
      {"lone quote in quoted field is text", "\"a\"b\"\tc\n", {{"a\"b", "c"}}},
      // After a lone quote the field is still quoted: the tab is text until a
      // quote is followed by a tab or the end of the line.
      {"lone quote keeps the field open", "\"a\"x\ty\"\tz\n", {{"a\"x\ty", "z"}}},
      {"quoted field spans lines", "\"a\n\nb\"\tc\nd\n", {{"a\n\nb", "c"}, {"d"}}},
      {"fields around quoted fields that span lines",
       "a\t\"b\nc\"\t\"d\ne\"\tf\ng\n",
       {{"a", "b\nc", "d\ne", "f"}, {"g"}}},
      {"crlf inside quoted field", "\"a\r\nb\"\n", {{"a\nb"}}},
      {"unterminated quote runs to the end", "x\t\"abc\ndef\n", {{"x", "abc\ndef\n"}}},
      {"quoted and unquoted fields mixed",
       "\"1.0.0.0\"\t1.0.0.255\t\"13335\"\tCN\t\"Name \"\"X\"\"\"\n",
       {{"1.0.0.0", "1.0.0.255", "13335", "CN", "Name \"X\""}}},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(readAll(c.input), c.want) << c.name;
    for (const std::size_t bufferSize : {1, 3, 8, 4096}) {
      EXPECT_EQ(readStreamed(c.input, bufferSize), c.want) << c.name << ", buffer " << bufferSize;
    }
  }
}

TEST(RangeTableReader, EmptyInputHasNoRecords) {
  EXPECT_TRUE(readAll("").empty());
  EXPECT_TRUE(readAll("\n\r\n\n").empty());
  EXPECT_TRUE(readStreamed("", 1).empty());
}

}  // namespace
}  // namespace agent::asn
