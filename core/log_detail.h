// One core log record that ends in a plain explanation. The logger writes
// every string argument as "[TEXT]" so the log can go to support; some
// outcomes are explained by texts that are no secret and mean nothing once
// masked (why a download failed: sizes, digests, which server). This call
// writes such a text as it stands after the masked format.
//
// The detail must be a text of this program (a fixed sentence, numbers,
// digests, node indexes or server addresses), never mail content, a file
// name, a path, a key or a password. The record otherwise follows every rule
// of log.h: the format's own string arguments are masked, a message naming a
// content field is replaced whole, and the threshold applies. Any thread.
#pragma once

// Writes the masked `format` followed by `detail` (at most 255 bytes of it;
// bytes outside printable ASCII become '?'). A null detail writes nothing
// after the format.
void log_write_detail(int level, int category, const char* detail, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
