// Live mail events: the SSE source against the event-stream server double
// over real loopback sockets, the in-process bridge, the stream reader and
// the record-to-UiEvent translation.
#include "gui/shell/live_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/ui_event.h"
#include "testnet/event_stream_server.h"

namespace {

const uint32_t WAIT_MS = 20000;  // bound on every wait; a reconnect takes about 3 s
// Spelled out again instead of shared with the source, so that a changed request fails the tests.
const char EXPECTED_REQUEST[] =
    "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
const char GUID32[] = "0123456789abcdef0123456789ABCDEF";

// Both forms are kept because taking the event frees the record; a test can then check the raw
// text as well as its translation.
struct Taken {
  LiveRecord record;
  UiEvent event;
};

// Takes the next record of the source's type (bounded wait): a copy of the
// record, and the UiEvent that live_event_from_sdl made of it.
bool next_live(LiveSource* source, Taken* out) {
  // Polls the queue every 5 ms, since records are pushed by other threads. False means that the
  // deadline passed, that the translation refused the event, or that it left data1 set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (std::chrono::steady_clock::now() < deadline) {
    SDL_Event e;
    if (SDL_PeepEvents(&e, 1, SDL_GETEVENT, source->event_type, source->event_type) == 1) {
      // The copy has to come first: live_event_from_sdl frees the record.
      std::memcpy(&out->record, e.user.data1, sizeof out->record);
      if (live_event_from_sdl(source, &e, &out->event) != 1) return false;
      return e.user.data1 == nullptr;
    }
    SDL_Delay(5);
  }
  return false;
}

// Starts only SDL's event part. The source is freed before SDL_Quit because the free still takes
// records out of SDL's queue; a test that made no source passes null, which is allowed.
class LiveEventsSdl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError(); }
  void TearDown() override {
    live_source_free(source_);
    SDL_Quit();
  }
  LiveSource* source_ = nullptr;
};

// Order matters at both ends: the server starts first, because the source's port is derived from
// it, and the source is freed before the server stops, so its thread does not go on reconnecting
// to a server that is gone.
class LiveSse : public LiveEventsSdl {
 protected:
  // The double listens on 127.0.0.1, where the source always connects.
  void start_server(bool refuse = false, bool silent = false) {
    EventStreamServerOptions o;
    event_stream_server_options_init(&o);
    o.refuse = refuse;
    o.silent = silent;
    ASSERT_EQ(RESULT_SUCCESS, event_stream_server_start(&o, &server_));
    // The port must be above 100, or core_port() would fall below 1 and live_sse_start would
    // refuse it.
    ASSERT_GT(event_stream_server_port(server_), LIVE_STREAM_PORT_OFFSET);
  }
  // Undoes the offset that live_sse_start adds: a server on port 40000 gives core port 39900, and
  // the source connects to 40000 again.
  int32_t core_port() const { return event_stream_server_port(server_) - LIVE_STREAM_PORT_OFFSET; }
  void start_source() {
    source_ = live_sse_start(core_port());
    ASSERT_NE(nullptr, source_);
  }
  void expect_connected_record() {
    Taken t;
    ASSERT_TRUE(next_live(source_, &t));
    EXPECT_EQ(LIVE_STATE_CONNECTED, t.record.state);
    EXPECT_STREQ("", t.record.event);
    EXPECT_STREQ("", t.record.data);
  }
  void TearDown() override {
    live_source_free(source_);
    // The base TearDown frees source_ too, so it must be null by then or the source would be freed
    // twice.
    source_ = nullptr;
    event_stream_server_stop(server_);
    LiveEventsSdl::TearDown();
  }
  EventStreamServer* server_ = nullptr;
};

TEST_F(LiveSse, SendsTheExactRequestAndPostsConnectedAfterTheHead) {
  start_server();
  start_source();
  ASSERT_TRUE(event_stream_server_wait_requests(server_, 1, WAIT_MS));
  const std::string request = event_stream_server_request(server_, 0);
  // The lines with their line ends are 22 + 17 + 27 + 25 bytes, and the closing empty line adds 2.
  // A terminating zero sent along would make it 94.
  EXPECT_EQ(93u, request.size());
  EXPECT_EQ(EXPECTED_REQUEST, request);
  Taken t;
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_EQ(UI_EVENT_LIVE_MAIL, t.event.kind);
  EXPECT_EQ(1, t.event.args.live_mail.connected);
  EXPECT_EQ(0, t.event.args.live_mail.new_mail);
  EXPECT_EQ(0, t.event.args.live_mail.mail_changed);
}

TEST_F(LiveSse, NewMailBecomesLiveMailEventWithGuidAndSender) {
  start_server();
  // Handed to the server before the source exists, yet the connected record must come first,
  // because the end of the head posts it before any body line is read. The lines end in CR LF, so
  // this also covers dropping the carriage returns.
  event_stream_server_send(
      server_, std::string("event: new-mail\r\ndata: {\"guid\":\"") + GUID32 + "\",\"sender_sn\":1234}\r\n\r\n");
  start_source();
  expect_connected_record();
  Taken t;
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_STREQ("new-mail", t.record.event);
  const UiEventLiveMail& live = t.event.args.live_mail;
  EXPECT_EQ(UI_EVENT_LIVE_MAIL, t.event.kind);
  EXPECT_EQ(1, live.connected);
  EXPECT_EQ(1, live.new_mail);
  EXPECT_STREQ(GUID32, live.guid);
  EXPECT_EQ(1234, live.sender_serial);
  EXPECT_EQ(0, live.mail_changed);
}

TEST_F(LiveSse, LongLineIsCutTo511BytesAndTheNextEventArrives) {
  // Cut after exactly 511 bytes the name reads "new-mail"; one byte more or
  // less would give "new-mail-" or "new-mai". The dropped tail holds a line
  // of its own that must never be read as one.
  std::string line = "event:" + std::string(497, ' ') + "new-mail";
  // 6 bytes of "event:", 497 blanks and 8 of "new-mail" fill the kept part exactly.
  ASSERT_EQ(511u, line.size());
  line += "-event: injected";
  // At 2000 bytes the line is longer than one read of 1024, so the reader must go on dropping
  // bytes from one read to the next.
  line += std::string(2000 - line.size(), 'z');
  ASSERT_EQ(2000u, line.size());
  start_server();
  event_stream_server_send(
      server_, line + "\ndata: {\"guid\":\"" + GUID32 + "\",\"sender_sn\":7}\n\n" + "event: mail-changed\n\n");
  start_source();
  expect_connected_record();
  Taken t;
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_STREQ("new-mail", t.record.event);
  EXPECT_EQ(1, t.event.args.live_mail.new_mail);
  EXPECT_STREQ(GUID32, t.event.args.live_mail.guid);
  // The second event shows that the reader is back in step after the cut line and that the earlier
  // name was cleared.
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_STREQ("mail-changed", t.record.event);
  EXPECT_EQ(1, t.event.args.live_mail.mail_changed);
  EXPECT_EQ(0, t.event.args.live_mail.new_mail);
}

TEST_F(LiveSse, DropPostsDisconnectedAndAReconnectFollows) {
  start_server();
  start_source();
  expect_connected_record();
  // Ends the connection from the server's side, so the thread's read returns although nobody set
  // the stop flag; only then is a disconnect posted.
  event_stream_server_drop(server_);
  Taken t;
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_EQ(LIVE_STATE_DISCONNECTED, t.record.state);
  EXPECT_EQ(0, t.event.args.live_mail.connected);
  expect_connected_record();  // after the 3 s pause, a new connection and head
  ASSERT_TRUE(event_stream_server_wait_requests(server_, 2, WAIT_MS));
  // Exactly two: the retry follows the pause once and the new connection then stays in use.
  EXPECT_EQ(2u, event_stream_server_connections(server_));
  EXPECT_EQ(EXPECTED_REQUEST, event_stream_server_request(server_, 1));
}

// The free racing the SSE thread's read (also run under ThreadSanitizer).
class LiveSseConcurrency : public LiveSse {};

TEST_F(LiveSseConcurrency, FreeingTheSourceMidReadReturnsAtOnce) {
  start_server(/*refuse=*/false, /*silent=*/true);  // the read blocks: no head ever comes
  start_source();
  // The thread records its socket before it sends the request. Once the request has arrived, the
  // free is sure to find a socket to shut down, whether the thread already blocks in its read or
  // is about to.
  ASSERT_TRUE(event_stream_server_wait_requests(server_, 1, WAIT_MS));
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  // The free runs on its own thread so that a hang becomes a failed expectation after WAIT_MS
  // instead of a test that never ends.
  std::thread freeing([&] {
    live_source_free(source_);
    std::lock_guard<std::mutex> g(mu);
    returned = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock<std::mutex> g(mu);
    in_time = cv.wait_for(g, std::chrono::milliseconds(WAIT_MS), [&] { return returned; });
  }
  if (!in_time) event_stream_server_drop(server_);  // unblock the read so the test can end
  freeing.join();
  // The helper thread has deleted the source, so TearDown must not free it again.
  source_ = nullptr;
  EXPECT_TRUE(in_time) << "live_source_free waited for the server";
  EXPECT_TRUE(event_stream_server_wait_closed(server_, 1, WAIT_MS));  // the client closed its socket
  // Still one connection: with the stop flag set the thread leaves its loop instead of retrying.
  EXPECT_EQ(1u, event_stream_server_connections(server_));
}

TEST_F(LiveSse, RefusedConnectPostsNothingAndTheThreadRetries) {
  start_server(/*refuse=*/true);
  // A bare source without thread or event type is enough here, as live_sse_connect reads only the
  // stop flag and the stream port.
  LiveSource probe;
  probe.stop.store(0);
  probe.stream_port = event_stream_server_port(server_);
  EXPECT_EQ(-1, live_sse_connect(&probe));
  start_source();
  // Give the thread's first, immediate attempt time to meet the refusal; on a
  // slow machine the test only gets weaker, never wrong.
  SDL_Delay(300);
  // The next attempt, after the pause of about 3 s, can now get through.
  event_stream_server_set_refuse(server_, false);
  // Failed attempts post nothing: the first record is the connected one.
  expect_connected_record();
  ASSERT_TRUE(event_stream_server_wait_requests(server_, 1, WAIT_MS));
  EXPECT_EQ(EXPECTED_REQUEST, event_stream_server_request(server_, 0));
}

TEST(LiveSseStart, NoSourceForAPortOutsideTheRange) {
  // 65436 is the first port too high: plus 100 it gives 65536. SDL is not started here, and need
  // not be, because the range check comes before any SDL call.
  for (int32_t port : {0, -1, -100, 65436, 65535, 70000}) {
    EXPECT_EQ(nullptr, live_sse_start(port)) << port;
  }
}

TEST(LiveNetPort, PicksAPortThatCanBeBound) {
  const int32_t port = net_pick_free_port();
  ASSERT_GT(port, 0);
  ASSERT_LE(port, 65535);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)port);
  // Works because net_pick_free_port closed its own socket before returning.
  EXPECT_EQ(0, bind(fd, (sockaddr*)&sa, sizeof sa));
  close(fd);
}

// ---- the in-process bridge ------------------------------------------------------

class LiveBridge : public LiveEventsSdl {
 protected:
  // Every test of this fixture starts with the connected record already queued, so it has to take
  // that one before it can see its own.
  void SetUp() override {
    LiveEventsSdl::SetUp();
    source_ = live_inproc_bridge_create();
    ASSERT_NE(nullptr, source_);
    EXPECT_EQ(nullptr, source_->thread);
  }
};

TEST_F(LiveBridge, PostsConnectedFirstThenNewMailAndMailChanged) {
  Taken t;
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_EQ(1, t.record.state);
  EXPECT_STREQ("", t.record.event);

  live_post_new_mail(source_, GUID32, 1234);
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_STREQ("new-mail", t.record.event);
  EXPECT_STREQ((std::string("{\"guid\":\"") + GUID32 + "\",\"sender_sn\":1234}").c_str(), t.record.data);
  EXPECT_EQ(1, t.event.args.live_mail.new_mail);
  EXPECT_STREQ(GUID32, t.event.args.live_mail.guid);
  EXPECT_EQ(1234, t.event.args.live_mail.sender_serial);

  // The largest unsigned 32-bit value would not fit a signed 32-bit field, so this shows that the
  // serial stays 64 bits wide through text and back. The null GUID must arrive as an empty string.
  live_post_new_mail(source_, nullptr, 4294967295LL);
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_STREQ("{\"guid\":\"\",\"sender_sn\":4294967295}", t.record.data);
  EXPECT_STREQ("", t.event.args.live_mail.guid);
  EXPECT_EQ(4294967295LL, t.event.args.live_mail.sender_serial);

  live_post_mail_changed(source_);
  ASSERT_TRUE(next_live(source_, &t));
  EXPECT_EQ(1, t.event.args.live_mail.mail_changed);
  EXPECT_EQ(0, t.event.args.live_mail.new_mail);
}

class LiveBridgeConcurrency : public LiveBridge {};

TEST_F(LiveBridgeConcurrency, PostsFromManyThreadsArriveEachOnce) {
  Taken t;
  ASSERT_TRUE(next_live(source_, &t));  // the first record
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; i++) {
    posters.emplace_back([this, i] {
      // Thread i posts serials i * 100 to i * 100 + 49, so thread 2 posts 200 to 249. No two posts
      // share a number, and a lost or doubled record can be traced to its thread.
      for (int j = 0; j < 50; j++) live_post_new_mail(source_, "g", i * 100 + j);
    });
  }
  for (std::thread& p : posters) p.join();
  std::vector<int> seen(400, 0);
  // With 4 * 50 = 200 records taken and each of the 200 expected serials seen once, there is no
  // room for a stray one.
  for (int n = 0; n < 200; n++) {
    ASSERT_TRUE(next_live(source_, &t));
    const int64_t sn = t.event.args.live_mail.sender_serial;
    ASSERT_TRUE(sn >= 0 && sn < 400);
    seen[(size_t)sn]++;
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 50; j++) EXPECT_EQ(1, seen[(size_t)(i * 100 + j)]);
}

TEST_F(LiveBridge, FreeTakesOutRecordsStillQueued) {
  live_post_mail_changed(source_);
  // Kept aside because the source, and its type with it, is gone after the free. Two records are
  // queued at this point: the connected one and the mail change.
  const uint32_t type = source_->event_type;
  live_source_free(source_);
  source_ = nullptr;
  EXPECT_EQ(0, SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, type, type));  // and LeakSanitizer finds no record
}

TEST_F(LiveBridge, OtherEventsAreLeftAlone) {
  SDL_Event other;
  std::memset(&other, 0, sizeof other);
  other.type = source_->event_type + 1;  // another user event type
  int marker = 0;
  // Points at a stack variable, so treating it as a record and freeing it would be caught at once.
  other.user.data1 = &marker;
  UiEvent out;
  // A value no translation writes: finding it again proves that `out` was not touched.
  out.kind = -7;
  EXPECT_EQ(0, live_event_from_sdl(source_, &other, &out));
  EXPECT_EQ(&marker, other.user.data1);
  EXPECT_EQ(-7, out.kind);
  SDL_Event empty;
  std::memset(&empty, 0, sizeof empty);
  empty.type = source_->event_type;  // of the type but without a record
  EXPECT_EQ(0, live_event_from_sdl(source_, &empty, &out));
}

// ---- translation and the reader ---------------------------------------------------

TEST(LiveEventToUi, FillsTheWordsFromNameAndData) {
  // Besides plain events the rows cover keys in the other order, blanks around the colon, a
  // negative serial, a GUID without its closing quote, and longer keys that merely contain the
  // wanted names.
  struct Case {
    const char* name;
    const char* data;
    int32_t state;
    int32_t new_mail;
    const char* guid;
    int64_t serial;
    int32_t mail_changed;
  } cases[] = {
      {"new-mail", "{\"guid\":\"0123456789abcdef0123456789ABCDEF\",\"sender_sn\":1234}", 1, 1,
       "0123456789abcdef0123456789ABCDEF", 1234, 0},
      {"new-mail", "{\"guid\":\"0123456789012345678901234567890123456789abcdefghij\"}", 1, 1,
       "012345678901234567890123456789012345678", 0, 0},  // 50 characters cut to 39
      {"new-mail", "", 1, 1, "", 0, 0},
      {"mail-changed", "", 1, 0, "", 0, 1},
      {"", "", 0, 0, "", 0, 0},
      {"new-mail", "{\"sender_sn\" : -77, \"guid\" : \"ab\"}", 1, 1, "ab", -77, 0},
      {"new-mail", "{\"guid\":\"open-ended", 1, 1, "open-ended", 0, 0},
      {"other", "{\"xguid\":\"no\",\"sender_snx\":3}", 1, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    UiEvent e;
    // Filled with junk first, so a field that the translation forgets to zero shows up.
    std::memset(&e, 0xAB, sizeof e);
    ASSERT_EQ(1, live_event_to_ui_event(c.name, c.data, c.state, &e));
    SCOPED_TRACE(c.data);
    EXPECT_EQ(UI_EVENT_LIVE_MAIL, e.kind);
    EXPECT_EQ(c.state, e.args.live_mail.connected);
    EXPECT_EQ(c.new_mail, e.args.live_mail.new_mail);
    EXPECT_STREQ(c.guid, e.args.live_mail.guid);
    EXPECT_EQ(c.serial, e.args.live_mail.sender_serial);
    EXPECT_EQ(c.mail_changed, e.args.live_mail.mail_changed);
  }
}

// Holds its own strings because the reader passes pointers into its buffers and clears them right
// after the callback.
struct Posted {
  int32_t state;
  std::string name;
  std::string data;
  bool operator==(const Posted& o) const { return state == o.state && name == o.name && data == o.data; }
};

void collect(void* user, int32_t state, const char* name, const char* data) {
  static_cast<std::vector<Posted>*>(user)->push_back(Posted{state, name, data});
}

std::vector<Posted> read_all(const std::string& stream, size_t chunk) {
  LiveStreamReader reader;
  live_stream_reader_init(&reader);
  std::vector<Posted> out;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    // The last piece may be shorter than the chunk, hence the smaller of the two sizes.
    live_stream_reader_feed(&reader, stream.data() + i, std::min(chunk, stream.size() - i), collect, &out);
  }
  return out;
}

TEST(LiveStreamReader, ReadsHeadThenEventsWhateverTheChunks) {
  const std::string stream =
      "HTTP/1.1 200 OK\r\nevent: not-yet\r\ndata: head\r\n\r\n"
      "data: first\ndata: second\n\n"                 // two data lines: only the second
      "event:\t  mail-changed\n: comment\nid: 4\n\n"  // blanks skipped, other lines ignored
      "\n\n"                                          // empty events post nothing
      "event: " +
      std::string(40, 'n') + "\ndata: " + std::string(300, 'd') + "\n\n" +
      "event: new-mail\ndata: tail-without-blank-line\n";
  // The event lines inside the head are missing because the body has not begun there. The last
  // event is missing because no empty line ends it. The long name and data lose their ends to the
  // field sizes of 32 and 256, each with one byte for the terminator.
  const std::vector<Posted> expected = {
      {1, "", ""},
      {1, "", "second"},
      {1, "mail-changed", ""},
      {1, std::string(31, 'n'), std::string(255, 'd')},
  };
  // One byte at a time splits every line and every CR LF pair, 7 cuts at shifting places, and 1024
  // takes the whole stream in one call; the records must not differ.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1024}}) {
    EXPECT_EQ(expected, read_all(stream, chunk)) << "chunk " << chunk;
  }
}

}  // namespace
