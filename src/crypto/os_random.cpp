/*
 * Fills a buffer from the Linux getrandom call, looping until every byte arrives; every other
 * platform fails with a fixed message.
 */
#include "crypto/os_random.h"

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace z1 {

bool os_random(uint8_t* out, size_t len, std::string& error) {
#if defined(__linux__)
  while (len > 0) {
    ssize_t n = ::getrandom(out, len, 0);
    if (n < 0) {
      // A signal interrupted the call, so it is retried instead of reported.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    // getrandom may return fewer bytes than asked, so the loop advances past them and asks for the
    // rest.
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
#else
  (void)out;
  (void)len;
  error = "no random source on this platform";
  return false;
#endif
}

}  // namespace z1
