// The diagnostics of failed Ipopt callbacks, written straight to standard error.
#include "solver/callback_guard.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string_view>

namespace tuvex {

namespace {

// Writes the parts with as few writev calls as the stream allows, finishing
// the rest only if it accepted part of them. Errors are ignored: there is
// nowhere left to report them.
void write_all(std::span<iovec> parts) noexcept {
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t written =
        ::writev(STDERR_FILENO, parts.data() + first, static_cast<int>(parts.size() - first));
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (written == 0) return;  // the stream takes nothing more; give up rather than spin
    auto remaining = static_cast<std::size_t>(written);
    while (first < parts.size() && remaining >= parts[first].iov_len) {
      remaining -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + remaining;
      parts[first].iov_len -= remaining;
    }
  }
}

// Writes the pieces as one line, in one writev when the stream takes it all;
// the array holds exactly as many parts as there are pieces.
template <class... Pieces>
void write_line_to_stderr(const Pieces&... pieces) noexcept {
  std::array<iovec, sizeof...(Pieces)> parts{
      iovec{const_cast<char*>(std::string_view(pieces).data()),  // writev only reads
            std::string_view(pieces).size()}...};
  write_all(parts);
}

}  // namespace

void report_callback_failure(std::string_view message) noexcept {
  write_line_to_stderr("\n[TUVEX DEBUG] --- ERROR in IPOPT Callback ---\n");
  write_line_to_stderr(
      "[TUVEX DEBUG] The following error prevented the constraints from being evaluated:\n");
  write_line_to_stderr("[TUVEX DEBUG] Details: ", message, "\n");
  write_line_to_stderr("[TUVEX DEBUG] ----------------------------------\n\n");
}

// Both texts are fixed by the interface, "[TUVEX DEBUG]" and "FATAL: Panic"
// included: callers and tests match them line by line.
void report_callback_panic() noexcept {
  write_line_to_stderr("FATAL: Panic occurred within an IPOPT callback.\n");
}

}  // namespace tuvex
