// Byte destinations for the CSV writers: a small interface, a buffer in front
// of one, and a destination that collects into a string (the export route
// answers with that string).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::report {

// Somewhere bytes go. Write delivers all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Appends everything to a string it owns. Never fails.
class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    out_.append(data);
    return OK();
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Collects writes into a buffer of a fixed size and hands them to the
// destination in pieces of that size. The first error the destination gives
// sticks: every later Write and Flush returns it and nothing more reaches the
// destination. Not safe for use by several threads at once.
class BufferedWriter final : public Writer {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // dest must outlive the buffer. A size of 0 means kDefaultSize.
  explicit BufferedWriter(Writer& dest, size_t size = kDefaultSize);

  Status Write(std::string_view data) override;
  // Hands the buffered bytes to the destination.
  Status Flush();
  size_t Size() const { return size_; }
  // Whether the destination has failed (every later write fails too).
  bool Failed() const { return err_.has_value(); }

 private:
  Status Deliver(std::string_view data);

  Writer& dest_;
  size_t size_;
  std::string buf_;
  std::optional<Error> err_;
};

}  // namespace qor::report
