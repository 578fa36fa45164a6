#include "utils/asn/range_table.hpp"

#include <cstring>

namespace agent::asn {

bool RangeTableReader::nextLine(std::string_view& line, bool& hadNewline) {
  if (pos_ >= data_.size()) return false;
  const char* start = data_.data() + pos_;
  const std::size_t left = data_.size() - pos_;
  const auto* nl = static_cast<const char*>(std::memchr(start, '\n', left));
  std::size_t len = left;
  hadNewline = nl != nullptr;
  if (hadNewline) len = static_cast<std::size_t>(nl - start);
  pos_ += hadNewline ? len + 1 : len;
  // One carriage return before the line feed (or the end of input) belongs to
  // the line ending.
  if (len > 0 && start[len - 1] == '\r') --len;
  line = std::string_view(start, len);
  return true;
}

bool RangeTableReader::Next(std::vector<std::string_view>& fields) {
  fields.clear();
  quoted_.clear();
  unquoted_.clear();

  std::string_view rest;
  bool hadNewline = false;
  do {
    if (!nextLine(rest, hadNewline)) return false;
  } while (rest.empty());

  for (;;) {
    if (rest.empty() || rest.front() != '"') {
      const std::size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) {
        fields.push_back(rest);
        break;
      }
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
      continue;
    }

    rest.remove_prefix(1);
    const std::size_t begin = unquoted_.size();
    bool endOfRecord = false;
    for (;;) {
      const std::size_t quote = rest.find('"');
      if (quote != std::string_view::npos) {
        unquoted_.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        if (rest.empty()) {
          endOfRecord = true;
          break;
        }
        if (rest.front() == '\t') {
          rest.remove_prefix(1);
          break;
        }
        // A doubled quote is one quote; a lone one is taken as text.
        unquoted_ += '"';
        if (rest.front() == '"') rest.remove_prefix(1);
      } else if (!rest.empty() || hadNewline) {
        // The field goes on past the end of this line.
        unquoted_.append(rest);
        if (hadNewline) unquoted_ += '\n';
        if (!nextLine(rest, hadNewline)) {
          endOfRecord = true;
          break;
        }
      } else {
        // Unterminated at the end of the input: take what there is.
        endOfRecord = true;
        break;
      }
    }
    quoted_.push_back({fields.size(), begin, unquoted_.size()});
    fields.emplace_back();
    if (endOfRecord) break;
  }

  const std::string_view all(unquoted_);
  for (const QuotedField& q : quoted_) fields[q.index] = all.substr(q.begin, q.end - q.begin);
  return true;
}

}  // namespace agent::asn
