/*
 * Logs three messages to a temporary file, closes it and checks the lines read back for stamp,
 * masking, line breaks and length.
 */
#include "gui/skerro_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testnet/fs_test_support.h"

namespace {

TEST(SkerroLog, OneStampedMaskedLinePerCall) {
  TestDir dir("skerro_log");
  const std::string path = dir.file("gui.log");
  skerro_log_set_quiet(true);
  ASSERT_TRUE(skerro_log_open(path.c_str()));
  skerro_log("worker still busy at quit; detached");
  skerro_log("sent %d to %s\r\nnext", 3, "secret@address");
  skerro_log("%s", std::string(5000, 'x').c_str());
  skerro_log_close();
  // The quiet flag is global to the process, so it is put back for later tests.
  skerro_log_set_quiet(false);

  const std::string text = test_read_file(path);
  // `.` matches neither CR nor LF, so a break left inside a message would lose a match and fail
  // the count of three.
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) messages.push_back((*it)[1]);
  ASSERT_EQ(3u, messages.size()) << text;
  EXPECT_EQ("worker still busy at quit; detached", messages[0]);
  EXPECT_EQ("sent 3 to [TEXT]  next", messages[1]);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_LE(messages[2].size(), 1023u);
}

}  // namespace
