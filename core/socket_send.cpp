/*
 * Repeats send from the first unsent byte, since one call may take only part of the buffer.
 */
#include "core/socket_send.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdint>

bool socket_send_all(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t k = send(fd, p + sent, size - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    // A zero result would otherwise repeat without progress.
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  return true;
}
