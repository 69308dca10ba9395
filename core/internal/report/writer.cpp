/*
 * Puts a fixed-size buffer in front of another Writer. Write fills the buffer and flushes whenever
 * it is full. Deliver is the only route to the destination, and once it records an error it
 * refuses everything after.
 */
#include "internal/report/writer.hpp"

namespace qor::report {

BufferedWriter::BufferedWriter(Writer& dest, size_t size)
    : dest_(dest), size_(size == 0 ? kDefaultSize : size) {
  buf_.reserve(size_);
}

Status BufferedWriter::Deliver(std::string_view data) {
  if (err_) return Fail(*err_);
  if (data.empty()) return OK();
  if (Status st = dest_.Write(data); !st) {
    err_ = st.error();
    return st;
  }
  return OK();
}

Status BufferedWriter::Write(std::string_view data) {
  if (err_) return Fail(*err_);
  while (!data.empty()) {
    size_t room = size_ - buf_.size();
    // With size 4096 and an empty buffer, a 10000-byte write goes to the destination in one call,
    // unsplit.
    if (buf_.empty() && data.size() >= size_) {
      // Nothing waiting and a whole buffer's worth: no point copying it.
      return Deliver(data);
    }
    size_t n = std::min(room, data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buf_.size() == size_) QOR_RETURN_IF_ERROR(Flush());
  }
  return OK();
}

Status BufferedWriter::Flush() {
  Status st = Deliver(buf_);
  buf_.clear();
  return st;
}

}  // namespace qor::report
