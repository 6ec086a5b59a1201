#include "solver/callback_guard.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace tuvex {

namespace {

// Writes the pieces as one line with a single writev, finishing the rest
// with further writes only if the stream accepted part of it. Errors are
// ignored: there is nowhere left to report them.
void write_line_to_stderr(std::initializer_list<std::string_view> pieces) noexcept {
  iovec parts[4];
  int count = 0;
  for (const std::string_view piece : pieces) {
    parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};  // writev only reads
  }
  int first = 0;
  while (first < count) {
    const ssize_t written = ::writev(STDERR_FILENO, parts + first, count - first);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;  // the stream takes nothing more; give up rather than spin
    auto remaining = static_cast<std::size_t>(written);
    while (first < count && remaining >= parts[first].iov_len) {
      remaining -= parts[first].iov_len;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + remaining;
      parts[first].iov_len -= remaining;
    }
  }
}

}  // namespace

void report_callback_failure(std::string_view message) noexcept {
  write_line_to_stderr({"\n[TUVEX DEBUG] --- ERROR in IPOPT Callback ---\n"});
  write_line_to_stderr(
      {"[TUVEX DEBUG] The following error prevented the constraints from being evaluated:\n"});
  write_line_to_stderr({"[TUVEX DEBUG] Details: ", message, "\n"});
  write_line_to_stderr({"[TUVEX DEBUG] ----------------------------------\n\n"});
}

void report_callback_panic() noexcept {
  write_line_to_stderr({"FATAL: Panic occurred within an IPOPT callback.\n"});
}

}  // namespace tuvex
