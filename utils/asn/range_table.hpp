// Reader for the tab-separated range table.
//
// The tables come from several sources and are not always clean CSV, so the
// quoting is lenient: a quote inside an unquoted field is plain text, and a
// quote inside a quoted field that is not doubled and not followed by a tab or
// the end of the line is kept as text. A quoted field may span lines. Records
// may have any number of fields, empty lines are skipped, CRLF reads as LF and
// a carriage return just before the end of the input is dropped. With these
// rules no input is malformed, so reading cannot fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent::asn {

class RangeTableReader {
 public:
  // data must outlive the reader.
  explicit RangeTableReader(std::string_view data) : data_(data) {}

  // Fills fields with the next record; the views stay valid until the next
  // call. Returns false at the end of the input.
  bool Next(std::vector<std::string_view>& fields);

 private:
  bool nextLine(std::string_view& line, bool& hadNewline);

  struct QuotedField {
    std::size_t index;
    std::size_t begin;
    std::size_t end;
  };

  std::string_view data_;
  std::size_t pos_ = 0;
  // Quoted fields are unescaped here; unquoted ones point into data_.
  std::string unquoted_;
  std::vector<QuotedField> quoted_;
};

}  // namespace agent::asn
