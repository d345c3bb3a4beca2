// Cell and value formatters of the servers section and the server control
// panel. Each writes like snprintf into the caller's buffer (always
// NUL-terminated when `size` is above 0) and returns the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of a server row's measured set, as the row reports them.
enum : uint32_t {
  SERVER_MEASURED_FIRST_SPEED = 1,
  SERVER_MEASURED_SECOND_SPEED = 2,
  SERVER_MEASURED_STORAGE = 4,
  SERVER_MEASURED_VERSION_DATE = 8,
  SERVER_MEASURED_COMBINED_SPEED = 16,
};

// "12/4" for the two speeds when both are measured, else the combined speed
// alone, else "–"; whole Mbit/s rounded half up.
const char* format_speed_mbps(char* buffer, size_t size, uint64_t first_bps, uint64_t second_bps,
                              uint64_t combined_bps, uint32_t measured);
// "%.1f TB" from 999,500,000,000 bytes on, else whole GB; "–" when unknown.
const char* format_storage_size(char* buffer, size_t size, uint64_t bytes, int32_t known);
// YYYYMMDD as "YYYY.MM.DD"; "–" when unknown or out of range.
const char* format_date_dotted(char* buffer, size_t size, uint32_t date, int32_t known);
// "Running for ..." in hours and minutes, with days from one day on.
const char* format_uptime(char* buffer, size_t size, uint64_t seconds);
// "Not reported" when unknown, else the rate in its largest unit.
const char* format_bit_rate(char* buffer, size_t size, uint64_t bits_per_second, int32_t known);
const char* format_byte_size(char* buffer, size_t size, uint64_t bytes, int32_t known);
