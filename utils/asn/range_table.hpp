// Reader for the tab-separated range table.
//
// The tables come from several sources and are not always clean CSV, so the
// quoting is lenient: a quote inside an unquoted field is plain text, and a
// quote inside a quoted field that is not doubled and not followed by a tab or
// the end of the line is kept as text. A quoted field may span lines. Records
// may have any number of fields, empty lines are skipped, CRLF reads as LF and
// a carriage return just before the end of the input is dropped. With these
// rules no input is malformed: only reading the file can fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent::asn {

class RangeTableReader {
 public:
  // A table held in memory; data must outlive the reader.
  explicit RangeTableReader(std::string_view data);
  // Streams the table from fd (not owned). Tables run to megabytes and a
  // lookup usually ends early, so the text goes through a small buffer that
  // grows only for a record longer than it, instead of being read whole.
  explicit RangeTableReader(int fd, std::size_t bufferSize = 64 * 1024);

  // Fills fields with the next record; the views stay valid until the next
  // call. Returns false at the end of the input or after a read error.
  bool Next(std::vector<std::string_view>& fields);

  // Reads the rest of the input without parsing it, so that a read error
  // anywhere in the table is seen even when the lookup stopped early.
  void Drain();

  // The errno of the read that failed, or 0.
  int ReadErrno() const { return readErrno_; }

 private:
  const char* base() const { return streaming_ ? buf_.data() : mem_.data(); }
  bool nextLine(std::string_view& line, bool& hadNewline);
  bool fill();

  // Quoted fields are unescaped into unquoted_, and fields that had to leave
  // the window are copied into copied_; their views are set once the record
  // is complete. The other fields point into the window.
  struct Stored {
    std::size_t field;
    bool copied;
    std::size_t begin;
    std::size_t end;
  };
  void keepFieldsOutOfWindow(std::vector<std::string_view>& fields);

  bool streaming_;
  int fd_ = -1;
  std::string_view mem_;
  std::string buf_;
  std::size_t begin_ = 0;  // first byte not yet consumed
  std::size_t scan_ = 0;   // no line feed in [begin_, scan_)
  std::size_t end_ = 0;    // end of the bytes read so far
  std::size_t keep_ = 0;   // refilling keeps bytes from here: fields may point into them
  bool eof_ = false;
  int readErrno_ = 0;
  std::string unquoted_;
  std::string copied_;
  std::vector<Stored> stored_;
};

}  // namespace agent::asn
