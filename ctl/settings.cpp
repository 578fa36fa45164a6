#include "ctl/settings.hpp"

#include <cctype>
#include <charconv>
#include <set>

#include "platform/files.hpp"

namespace agent::ctl {

using platform::Error;
using platform::Result;

Error CheckSn(const std::string& sn) {
  if (sn.empty()) return Error::Make("empty serial number");
  for (const char ch : sn) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '-' || c == '_')) {
      return Error::Make("serial number \"" + sn + "\" may only hold letters, digits, - and _");
    }
  }
  return {};
}

Result<std::vector<std::string>> CollectSns(const std::vector<std::string>& values,
                                            const std::string& file) {
  std::vector<std::string> raw;
  for (const std::string& v : values) {
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      raw.push_back(
          v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!file.empty()) {
    auto text = platform::ReadFile(file);
    if (!text) return text.Err().WithContext("cannot read " + file);
    std::size_t start = 0;
    while (start < text->size()) {
      auto nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      std::string line = text->substr(start, nl - start);
      start = nl + 1;
      if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
      std::size_t lead = 0;
      while (lead < line.size() && std::isspace(static_cast<unsigned char>(line[lead]))) ++lead;
      line.erase(0, lead);
      if (!line.empty()) raw.push_back(line);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& sn : raw) {
    if (auto e = CheckSn(sn)) return e;
    if (seen.insert(sn).second) out.push_back(std::move(sn));
  }
  return out;
}

Result<std::int64_t> ParseLimit(const std::string& text, std::int64_t total, Round r) {
  std::string_view s = text;
  const bool percent = s.ends_with('%');
  if (percent) s.remove_suffix(1);
  std::int64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size() || v < 0 ||
      (percent && v > 100)) {
    return Error::Make("\"" + text + "\" is neither a count N nor a percentage P%");
  }
  if (!percent) return v;
  const std::int64_t scaled = total * v;
  if (r == Round::Down) return scaled / 100;
  return std::max<std::int64_t>(1, (scaled + 99) / 100);
}

}  // namespace agent::ctl
