// Blocking sends on a connected stream socket, for the small servers and
// listeners that answer on a socket of their own. A closed peer is an error
// result, never a SIGPIPE.
#pragma once

#include <cstddef>

// True when all `size` bytes went out (EINTR retried); false at the first
// other failure, with what was sent before it on the wire. The socket must be
// blocking: a would-block is a failure.
bool socket_send_all(int fd, const void* data, size_t size);
