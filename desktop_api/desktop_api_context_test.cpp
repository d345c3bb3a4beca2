#include "desktop_api/desktop_api_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace {

// The desktop program zeroes the record before init, and init zeroes it
// again keeping the mail callback: it must stay a plain record.
static_assert(std::is_trivially_copyable_v<DesktopApiContext>);
static_assert(std::is_trivially_default_constructible_v<DesktopApiContext>);

TEST(DesktopApiResult, SetCopiesAndCutsTheMessageAndClearEmptiesIt) {
  DesktopApiResult result;
  memset(&result, 'x', sizeof result);
  EXPECT_EQ(DESKTOP_API_CONFLICT,
            desktop_api_result_set(&result, DESKTOP_API_CONFLICT, "Client_Data is already in use"));
  EXPECT_EQ(DESKTOP_API_CONFLICT, result.code);
  EXPECT_STREQ("Client_Data is already in use", result.message);

  const std::string long_text(300, 'm');
  desktop_api_result_set(&result, DESKTOP_API_FAILED, long_text.c_str());
  EXPECT_EQ(long_text.substr(0, 255), result.message);

  desktop_api_result_set(&result, DESKTOP_API_BAD_ARGUMENTS, nullptr);
  EXPECT_STREQ("", result.message);

  desktop_api_result_set(&result, DESKTOP_API_FAILED, "failed");
  desktop_api_result_clear(&result);
  EXPECT_EQ(DESKTOP_API_OK, result.code);
  EXPECT_STREQ("", result.message);

  // A null result is ignored; the code still comes back.
  desktop_api_result_clear(nullptr);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_result_set(nullptr, DESKTOP_API_NOT_READY, "desktop api is not ready"));
}

}  // namespace
