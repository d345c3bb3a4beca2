// The node map file as the hosting code writes it and as hands may damage it.
#include "server/node_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/fs_test_support.h"

namespace {

TEST(NodeMap, SkipsCommentsEmptyAndOutOfRangeLinesAndTheLaterLineWins) {
  TestDir dir("nodemap");
  const std::string path = dir.file("ombrix-hosting-kaldu.map");
  ASSERT_TRUE(test_write_file(path,
                              "# node map\n"
                              "\n"
                              "\r\n"
                              "0 127.0.0.1 4000\n"
                              "1 127.0.0.1 0\n"      // port 0
                              "25 127.0.0.1 4025\n"  // index 25
                              "-1 127.0.0.1 4001\n"
                              "2 127.0.0.1 65536\n"
                              "3 127.0.0.1\n"  // two values
                              "4 127.0.0.1 4004\n"
                              "4 127.0.0.9 5004\n"  // the later line counts
                              "24 node.example 65535\n"));
  NodeMap map;
  ASSERT_EQ(node_map_read(&map, path.c_str()), 0);
  EXPECT_EQ(node_map_count(&map), 3);
  EXPECT_EQ(map.request_timeout_ms, 5000u);
  EXPECT_TRUE(map.nodes[0].present);
  EXPECT_EQ(map.nodes[0].port, 4000u);
  EXPECT_FALSE(map.nodes[1].present);
  EXPECT_FALSE(map.nodes[2].present);
  EXPECT_FALSE(map.nodes[3].present);
  EXPECT_STREQ(map.nodes[4].host, "127.0.0.9");
  EXPECT_EQ(map.nodes[4].port, 5004u);
  EXPECT_EQ(map.nodes[24].port, 65535u);
}

TEST(NodeMap, MissingFileAndArguments) {
  TestDir dir("nodemap");
  NodeMap map;
  map.nodes[3].present = 1;
  EXPECT_EQ(node_map_read(&map, dir.file("absent.map").c_str()), -1);
  EXPECT_EQ(node_map_count(&map), 0);  // cleared before the open
  EXPECT_EQ(node_map_read(nullptr, "x"), -1);
  EXPECT_EQ(node_map_read(&map, nullptr), -1);
}

TEST(NodeMap, AnOverlongHostIsCutNotOverflowed) {
  TestDir dir("nodemap");
  const std::string path = dir.file("m");
  ASSERT_TRUE(test_write_file(path, "5 " + std::string(200, 'h') + " 4005\n6 127.0.0.1 4006\n"));
  NodeMap map;
  ASSERT_EQ(node_map_read(&map, path.c_str()), 0);
  EXPECT_TRUE(map.nodes[6].present);
  EXPECT_FALSE(map.nodes[5].present);  // the host is read up to 127 characters, the rest is no port
}

TEST(NodeMap, AnOverlongOrNulLineIsSkippedWhole) {
  TestDir dir("nodemap");
  const std::string path = dir.file("m");
  // Read in 255-character pieces, the tail of line one would move node 3.
  const std::string tail = "3 10.9.9.9 4003";
  ASSERT_TRUE(test_write_file(path, "7 127.0.0.1 4007" + std::string(255 - 16, ' ') + tail + "\n" +
                                        std::string("8 127.0.0.1 4008\0\n", 18) +
                                        "3 127.0.0.1 4003\r\n"
                                        "9 127.0.0.1 4009" +
                                        std::string(255 - 16, ' ') + "\r\n"));  // 255 characters and CR LF: fine
  NodeMap map;
  ASSERT_EQ(node_map_read(&map, path.c_str()), 0);
  EXPECT_FALSE(map.nodes[7].present);
  EXPECT_FALSE(map.nodes[8].present);
  EXPECT_STREQ(map.nodes[3].host, "127.0.0.1");
  EXPECT_EQ(map.nodes[9].port, 4009u);
  EXPECT_EQ(node_map_count(&map), 2);

  // The bytes alone read the same.
  const std::string text = test_read_file(path);
  NodeMap parsed;
  node_map_parse(&parsed, text.data(), text.size());
  EXPECT_EQ(memcmp(&parsed, &map, sizeof map), 0);
}

}  // namespace
