#include "utils/asn/range_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace agent::asn {

RangeTableReader::RangeTableReader(std::string_view data)
    : streaming_(false), mem_(data), end_(data.size()), eof_(true) {}

RangeTableReader::RangeTableReader(int fd, std::size_t bufferSize)
    : streaming_(true), fd_(fd), buf_(std::max<std::size_t>(bufferSize, 1), '\0') {}

bool RangeTableReader::fill() {
  if (eof_) return false;
  if (keep_ > 0) {
    std::memmove(buf_.data(), buf_.data() + keep_, end_ - keep_);
    begin_ -= keep_;
    scan_ -= keep_;
    end_ -= keep_;
    keep_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) readErrno_ = errno;
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

bool RangeTableReader::nextLine(std::string_view& line, bool& hadNewline) {
  for (;;) {
    const char* b = base();
    const auto* nl = static_cast<const char*>(std::memchr(b + scan_, '\n', end_ - scan_));
    if (nl != nullptr) {
      const auto pos = static_cast<std::size_t>(nl - b);
      line = std::string_view(b + begin_, pos - begin_);
      hadNewline = true;
      begin_ = scan_ = pos + 1;
      break;
    }
    scan_ = end_;
    if (!fill()) {
      if (begin_ == end_) return false;
      line = std::string_view(base() + begin_, end_ - begin_);
      hadNewline = false;
      begin_ = scan_ = end_;
      break;
    }
  }
  // One carriage return before the line feed (or the end of input) belongs to
  // the line ending.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

void RangeTableReader::keepFieldsOutOfWindow(std::vector<std::string_view>& fields) {
  // Rare: only a quoted field that spans lines gets here. Refilling may move
  // the window, so the fields read so far that point into it are copied.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const bool stored =
        std::any_of(stored_.begin(), stored_.end(), [i](const Stored& s) { return s.field == i; });
    if (stored) continue;
    const std::size_t begin = copied_.size();
    copied_.append(fields[i]);
    stored_.push_back({i, true, begin, copied_.size()});
  }
}

bool RangeTableReader::Next(std::vector<std::string_view>& fields) {
  fields.clear();
  stored_.clear();
  unquoted_.clear();
  copied_.clear();

  std::string_view rest;
  bool hadNewline = false;
  do {
    keep_ = begin_;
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
    const std::size_t field = fields.size();
    fields.emplace_back();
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
        // This field's place is taken by its own entry below; the earlier
        // ones must not be lost when the window moves.
        fields.pop_back();
        keepFieldsOutOfWindow(fields);
        fields.emplace_back();
        keep_ = begin_;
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
    stored_.push_back({field, false, begin, unquoted_.size()});
    if (endOfRecord) break;
  }

  for (const Stored& s : stored_) {
    const std::string_view from = s.copied ? copied_ : unquoted_;
    fields[s.field] = from.substr(s.begin, s.end - s.begin);
  }
  return true;
}

void RangeTableReader::Drain() {
  keep_ = begin_ = scan_ = end_;
  while (fill()) keep_ = begin_ = scan_ = end_;
}

}  // namespace agent::asn
