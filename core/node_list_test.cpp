/*
 * Exercises the node file reader, writer, loader and mail list against real files in the test's
 * data folder. Most tests write a file whose hosts or ports depend on the node index, so an entry
 * that slipped to a neighbouring slot shows up as a wrong value. The mail list tests must write
 * their file before the first mail query, because that query fixes the list for the rest of the
 * process.
 */
#include "core/node_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/platform.h"
#include "testing/fs_test_support.h"

namespace {

// The once-built mail list starts fresh in each test's own process too.
class NodeList : public DataDirTest {
 protected:
  NodeList() : DataDirTest("node_list") {}

  std::string path() const { return dir_ + "/" NODE_LIST_FILE_NAME; }
  void write(const std::string& text) const { test_write_file(path(), text); }
  std::string read() const { return test_read_file(path()); }
};

std::string builtin_text() {
  std::string text;
  const std::string mail = "VVNNNNNNVNNVNVVVNVVNVNVNV";
  for (int i = 0; i < 25; i++) text += "127.0.0.1:" + std::to_string(50000 + i) + "," + mail[i] + "\n";
  return text;
}

TEST_F(NodeList, BuiltinListIsLocalAndFlagsTwelveMailNodes) {
  NodeListEntry list[NODE_LIST_COUNT];
  node_list_builtin(list);
  int mail = 0;
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    EXPECT_STREQ(list[i].host, "127.0.0.1");
    EXPECT_EQ(list[i].port, 50000 + i);
    EXPECT_EQ(list[i].present, 1);
    EXPECT_EQ(list[i].mail_capable, node_builtin_is_mail(i));
    // Flags are 0 or 1, so their sum is the number of mail nodes.
    mail += list[i].mail_capable;
  }
  EXPECT_EQ(mail, 12);
  EXPECT_FALSE(node_builtin_is_mail(25));
  EXPECT_FALSE(node_builtin_is_mail(-1));
}

// Compares the bytes first, since a writer and reader that changed together would still agree with
// each other.
TEST_F(NodeList, BuiltinFileHasTheExactTextAndReadsBack) {
  ASSERT_EQ(node_list_write_builtin(path().c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read(), builtin_text());
  NodeListEntry read_back[NODE_LIST_COUNT], builtin[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_read(path().c_str(), read_back), RESULT_SUCCESS);
  node_list_builtin(builtin);
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    EXPECT_STREQ(read_back[i].host, builtin[i].host);
    EXPECT_EQ(read_back[i].port, builtin[i].port);
    EXPECT_EQ(read_back[i].mail_capable, builtin[i].mail_capable);
    EXPECT_EQ(read_back[i].present, 1);
  }
}

TEST_F(NodeList, WrittenListRoundTrips) {
  NodeListEntry list[NODE_LIST_COUNT] = {};
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    snprintf(list[i].host, sizeof list[i].host, "127.0.%d.%d", i / 10, 1 + i);
    list[i].port = static_cast<uint16_t>(40000 + 3 * i);
    list[i].present = 1;
    list[i].mail_capable = (i % 3 == 0) ? 1 : 0;
  }
  ASSERT_EQ(node_list_write(path().c_str(), list), RESULT_SUCCESS);
  NodeListEntry back[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_read(path().c_str(), back), RESULT_SUCCESS);
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    EXPECT_STREQ(back[i].host, list[i].host);
    EXPECT_EQ(back[i].port, list[i].port);
    EXPECT_EQ(back[i].mail_capable, list[i].mail_capable);
  }
  // A host that would read back as something else is refused, file untouched.
  const std::string before = read();
  // Written as they are, these would read back wrongly: "a:b:40012,N" becomes host "a" with port
  // 0, and "a,b:40012,N" becomes host "a" with the default port 50004.
  for (const char* bad : {"", "a:b", "a,b"}) {
    NodeListEntry copy[NODE_LIST_COUNT];
    memcpy(copy, list, sizeof copy);
    snprintf(copy[4].host, sizeof copy[4].host, "%s", bad);
    EXPECT_EQ(node_list_write(path().c_str(), copy), RESULT_INVALID_PARAM) << bad;
  }
  EXPECT_EQ(read(), before);
}

TEST_F(NodeList, LenientReaderFillsGaps) {
  // Starts with an empty line, which must not become node 0.
  std::string text = "\r\n";
  for (int i = 0; i < 25; i++) {
    if (i == 3)
      text += "node-three\n";  // no port, no flag: 50003, built-in N
    else if (i == 8)
      text += "node-eight\r\n";  // built-in V
    else if (i == 5)
      text += "127.0.0.5:7005,v\n";  // lower-case flag
    else if (i == 6)
      text += "127.0.0.6:7006,x\n";  // unknown flag: built-in N
    else if (i == 9)
      text += "127.0.0.9:,V\n";  // empty port
    else if (i == 10)
      text += std::string(80, 'h') + ":7010,N\n";  // long host is cut
    else
      text += "127.0.0.1:" + std::to_string(7000 + i) + ",N\n";
    // Empty lines in the middle must not take an index either. If these two and the leading one
    // did, slot 24 would hold node 21's line and port 7021 instead of 7024.
    if (i == 12) text += "\n\n";
  }
  text += "127.0.0.99:9999,V\n";  // a 26th line is ignored
  write(text);
  NodeListEntry list[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_read(path().c_str(), list), RESULT_SUCCESS);
  EXPECT_STREQ(list[3].host, "node-three");
  EXPECT_EQ(list[3].port, 50003);
  EXPECT_EQ(list[3].mail_capable, 0);
  // The exact match also shows that the CR of a CR LF line end does not stay in the host.
  EXPECT_STREQ(list[8].host, "node-eight");
  EXPECT_EQ(list[8].port, 50008);
  EXPECT_EQ(list[8].mail_capable, 1);
  EXPECT_EQ(list[5].mail_capable, 1);
  EXPECT_EQ(list[6].mail_capable, 0);
  // The colon is there, so the default 50009 does not apply and the empty number reads as 0.
  EXPECT_EQ(list[9].port, 0);
  // 80 characters are cut to 63, which leaves room for the terminator.
  EXPECT_EQ(std::string(list[10].host), std::string(63, 'h'));
  EXPECT_EQ(list[24].port, 7024);
  EXPECT_STREQ(list[24].host, "127.0.0.1");
}

TEST_F(NodeList, OverLongLineLosesOnlyItsOwnEntry) {
  // Line 3 is 300 characters: read in pieces it would shift every later node.
  std::string text;
  for (int i = 0; i < 25; i++) {
    if (i == 3)
      text += "127.0.0.3:7003," + std::string(300 - 15, 'V') + "\n";
    else if (i == 4)
      text += std::string(250, 'h') + ":7004\r\n";  // 255 characters and CR LF: fine
    else
      text += "127.0.0." + std::to_string(i) + ":" + std::to_string(7000 + i) + ",N\n";
  }
  write(text);
  NodeListEntry list[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_read(path().c_str(), list), RESULT_SUCCESS);
  EXPECT_EQ(list[3].present, 0);
  EXPECT_STREQ(list[3].host, "");
  EXPECT_EQ(list[4].present, 1);
  EXPECT_EQ(list[4].port, 7004);
  for (int i : {2, 5, 7, 24}) {
    EXPECT_EQ(list[i].present, 1) << i;
    EXPECT_EQ(std::string(list[i].host), "127.0.0." + std::to_string(i)) << i;
    EXPECT_EQ(list[i].port, 7000 + i) << i;
  }
  // A refused line does not make the loader fall back: node 7 keeps port 7007 from the file, not
  // the built-in 50007.
  ASSERT_EQ(node_list_load_cached(list), RESULT_SUCCESS);
  EXPECT_STREQ(list[7].host, "127.0.0.7");
  EXPECT_EQ(list[7].port, 7007);

  // An over-long last line with no line feed is refused the same way.
  text.clear();
  for (int i = 0; i < 24; i++) text += "127.0.0.1:" + std::to_string(7000 + i) + ",N\n";
  text += "127.0.0.1:7024," + std::string(400, 'N');
  write(text);
  // Still a success, because the refused last line counts as the 25th entry.
  ASSERT_EQ(node_list_read(path().c_str(), list), RESULT_SUCCESS);
  EXPECT_EQ(list[24].present, 0);
  EXPECT_EQ(list[23].port, 7023);
}

TEST_F(NodeList, LineWithANulLosesOnlyItsOwnEntry) {
  // 26 lines: a NUL that swallowed the next line would still fill 25 entries,
  // each node from its neighbour's line.
  for (const std::string& bad : {std::string("127.0.0.3\0:7003,N", 18), std::string("\0", 1),
                                 std::string("127.0.0.3:7003,N\r\0", 18)}) {
    // The bad lines are built with an explicit length, as a plain C string would end at the first
    // NUL. The third has text before its CR, so it keeps index 3 and is refused, unlike a line
    // that starts with CR.
    std::string text;
    for (int i = 0; i < 26; i++)
      text += (i == 3 ? bad : "127.0.0." + std::to_string(i) + ":" + std::to_string(7000 + i) + ",N") + "\n";
    write(text);
    NodeListEntry list[NODE_LIST_COUNT];
    ASSERT_EQ(node_list_read(path().c_str(), list), RESULT_SUCCESS);
    EXPECT_EQ(list[3].present, 0);
    // Slot 24 is the telling one: if the NUL had joined two lines, it would hold the 26th line,
    // with port 7025.
    for (int i : {2, 4, 5, 24}) {
      EXPECT_EQ(std::string(list[i].host), "127.0.0." + std::to_string(i)) << i;
      EXPECT_EQ(list[i].port, 7000 + i) << i;
    }
  }
}

// A line is cut at its first CR: empty before it, the line is skipped like an
// empty line whatever follows the CR, and every later node keeps its index.
TEST_F(NodeList, LineEmptyBeforeItsCrTakesNoIndex) {
  // `line` is a std::string so that it can carry a NUL; `what` names the case in a failure
  // message.
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"a long line empty before its CR", "\r" + std::string(300, 'x')},
      {"a NUL after the CR", std::string("\r\0", 2)},
      {"a NUL and more after the CR", std::string("\r127.0.0.9:7009\0,N", 18)},
      {"an empty line", ""},
      {"a CR only", "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    for (int i = 0; i < 25; i++) {
      // Inserted on top of the 25 real lines, so the file is complete only when both extras are
      // skipped. If each took an index, slot 4 would hold node 3's line and slot 24 node 23's.
      if (i == 3 || i == 24) text += c.line + "\n";  // before node 3 and before the last node
      text += "127.0.0." + std::to_string(i) + ":" + std::to_string(7000 + i) + ",N\n";
    }
    write(text);
    NodeListEntry list[NODE_LIST_COUNT];
    ASSERT_EQ(node_list_read(path().c_str(), list), RESULT_SUCCESS);
    for (int i = 0; i < NODE_LIST_COUNT; i++) {
      EXPECT_EQ(list[i].present, 1) << i;
      EXPECT_EQ(std::string(list[i].host), "127.0.0." + std::to_string(i)) << i;
      EXPECT_EQ(list[i].port, 7000 + i) << i;
    }
  }
}

TEST_F(NodeList, ShortOrMissingFileFallsBackToBuiltin) {
  NodeListEntry list[NODE_LIST_COUNT];
  // Reading a missing file directly only reports the error; creating it is left to
  // node_list_load_cached().
  EXPECT_EQ(node_list_read(path().c_str(), list), RESULT_FILE_ERROR);
  std::string text;
  for (int i = 0; i < 24; i++) text += "127.0.0.7:" + std::to_string(6000 + i) + ",N\n";
  write(text);
  EXPECT_EQ(node_list_read(path().c_str(), list), RESULT_ERROR);
  ASSERT_EQ(node_list_load_cached(list), RESULT_SUCCESS);
  EXPECT_STREQ(list[0].host, "127.0.0.1");
  EXPECT_EQ(list[0].port, 50000);
  EXPECT_EQ(read(), text);  // an unreadable file is not replaced
}

// The first load creates the file, and the second must read the edited one instead of writing it
// again.
TEST_F(NodeList, LoadCachedCreatesTheFileOnce) {
  NodeListEntry list[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_load_cached(list), RESULT_SUCCESS);
  EXPECT_EQ(read(), builtin_text());
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string text = builtin_text();
  // Replaces the first row up to, but not including, its line feed. Node 0 is a mail node with
  // port 50000 in the built-in list, so port 41000 and flag N can only come from the file.
  text.replace(0, text.find('\n'), "127.0.0.1:41000,N");
  write(text);
  ASSERT_EQ(node_list_load_cached(list), RESULT_SUCCESS);
  EXPECT_EQ(list[0].port, 41000);
  EXPECT_EQ(list[0].mail_capable, 0);
  EXPECT_EQ(node_list_load_cached(nullptr), RESULT_INVALID_PARAM);
}

TEST_F(NodeList, MailListFollowsTheFileFlags) {
  std::string text;
  // Nodes 4 and 19 are not mail nodes in the built-in list, while node 0 is. The checks below
  // therefore tell the file's flags from the built-in ones.
  for (int i = 0; i < 25; i++) text += "127.0.0.1:" + std::to_string(50000 + i) + (i == 4 || i == 19 ? ",V\n" : ",N\n");
  write(text);
  // This first query builds the list, so the file has to be written before it.
  EXPECT_EQ(mail_servers_count(), 2);
  EXPECT_EQ(mail_servers_last_position(), 1);
  EXPECT_EQ(mail_server_node_at(0), 4);
  EXPECT_EQ(mail_server_node_at(1), 19);
  EXPECT_EQ(mail_server_node_at(2), -1);
  EXPECT_EQ(mail_server_node_at(-1), -1);
  EXPECT_TRUE(mail_servers_contains(19));
  EXPECT_FALSE(mail_servers_contains(0));
  EXPECT_EQ(mail_servers_position_of(19), 1);
  // Sized for all 25 nodes, as the copy functions take no buffer size; only two slots are filled
  // here.
  uint8_t indexes[25];
  MailServerEntry entries[25];
  int count = 0;
  mail_servers_copy_indexes(indexes, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(indexes[1], 19);
  mail_servers_copy_entries(entries, &count);
  EXPECT_EQ(entries[1].node_index, 19);
  EXPECT_EQ(entries[1].port, 50019);
  EXPECT_STREQ(entries[1].host, "127.0.0.1");
  EXPECT_EQ(entries[1].enabled, 1);
  EXPECT_STREQ(entries[1].name, "");

  // Built once per process: a later file does not change it.
  write(builtin_text());
  // The built-in text just written flags 12 nodes, so a rebuild would show as 12 here.
  EXPECT_EQ(mail_servers_count(), 2);
}

TEST_F(NodeList, NoMailNodeGivesAnEmptyList) {
  std::string text;
  for (int i = 0; i < 25; i++) text += "127.0.0.1:" + std::to_string(50000 + i) + ",N\n";
  write(text);
  EXPECT_EQ(mail_servers_count(), 0);
  // The last position is 0 for an empty list just as for a list of one; the -1 from the next query
  // tells them apart.
  EXPECT_EQ(mail_servers_last_position(), 0);
  EXPECT_EQ(mail_server_node_at(0), -1);
  EXPECT_EQ(mail_servers_position_of(0), -1);
  // Starts at -1 so that the 0 below must have been stored by the call, which also has to accept
  // the null index buffer.
  int count = -1;
  mail_servers_copy_indexes(nullptr, &count);
  EXPECT_EQ(count, 0);
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
// A real draw is all zero about once in 2^128 tries, so the redraw loop can only be tested with
// the platform's test hook, set before random_fill16() runs.
TEST(RandomFill16, NeverAllZero) {
  static const uint8_t kZero[16] = {0};
  uint8_t id[16];
  platform_test_zero_random_draws(2);
  random_fill16(id);
  EXPECT_NE(memcmp(id, kZero, 16), 0);
  // Puts the hook back to 0, so that the setting does not carry over into later draws in this
  // process.
  platform_test_zero_random_draws(0);
}
#endif
