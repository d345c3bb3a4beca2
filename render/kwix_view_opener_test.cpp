#include "render/kwix_view_opener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwix/kwix_test_support.h"
#include "render/kwix_view_api.h"
#include "render/render_test_support.h"
#include "testing/fs_test_support.h"

namespace {

constexpr uint32_t INK = 0xFF202020u, PAPER = 0xFFFFFFFFu;
constexpr int32_t kWaitMs = 30000;  // a hang check only

std::string long_body(int paragraphs) {
  std::string body;
  for (int i = 0; i < paragraphs; ++i)
    body += "Paragraph " + std::to_string(i) + " holds the locker code and words that wrap.\n\n";
  return body;
}

kwix_test::Bytes styled_document() {
  kwix_test::V1 v;
  kwix_test::Styles st;
  st.table(5, kwix_test::header(1, 0), kwix_test::text_record());
  v.styles = st.build();
  v.text = kwix_test::bytes(
      "\x02"
      "a preserved document with a few words\x03");
  return v.build();
}

class ViewOpener : public SoftwareRenderTest {
 protected:
  void SetUp() override {
    REQUIRE_FONT(TEST_FONT_DEJAVU);
    open_target(800, 600);
    render_ctx_set_default_font_path(ctx_, KWIX_VIEW_LAST_RESORT_FONT);
    opener_ = kwix_view_opener_start();
    ASSERT_NE(opener_, nullptr);
  }
  void TearDown() override {
    kwix_view_opener_stop(opener_);
    SoftwareRenderTest::TearDown();
  }

  // The request's view as the worker prepares it and the GUI thread finishes it.
  KwixViewHandle* through_worker(KwixOpenRequest request, std::string* error) {
    const uint64_t id = request.id;
    kwix_view_opener_submit(opener_, std::move(request));
    EXPECT_TRUE(kwix_view_opener_wait(opener_, id, kWaitMs));
    char text[256] = "";
    KwixViewHandle* h = kwix_view_finish_prepared(ctx_, kwix_view_opener_take(opener_, id), text, sizeof text);
    *error = text;
    return h;
  }

  KwixViewOpener* opener_ = nullptr;
};

// The one-shot call that a request stands for.
KwixViewHandle* one_shot(RenderContext* ctx, const KwixOpenRequest& r, std::string* error) {
  char text[256] = "";
  KwixViewHandle* h = r.path.empty() ? kwix_view_from_markup(ctx, r.subject.c_str(), r.body.c_str(), r.text_colour,
                                                             r.background, r.font_size, text, sizeof text)
                                     : kwix_view_from_preserved_file_styled(ctx, r.path.c_str(), r.text_colour,
                                                                            r.background, text, sizeof text);
  *error = text;
  return h;
}

}  // namespace

// A view prepared on the worker and finished on the GUI thread is the view
// the one-shot call makes: the same failure text, or the same plain text,
// height and text runs at every width.
TEST_F(ViewOpener, AViewPreparedOnTheWorkerEqualsAOneShotBuild) {
  TestDir dir("view_opener");
  const std::string good = dir.file("good.kwix"), big = dir.file("big.kwix"), plain = dir.file("plain.kwix");
  ASSERT_TRUE(test_write_file(good, styled_document()));
  ASSERT_TRUE(test_write_file(big, std::string(600000, 'x')));
  ASSERT_TRUE(test_write_file(plain, std::string("just a plain text body\n\nin two paragraphs")));
  struct Case {
    const char* name;
    std::string path, subject, body;
  } cases[] = {
      {"long markup", "", "Locker key", long_body(400)},
      {"empty markup", "", "", ""},
      {"preserved document", good, "", ""},
      {"preserved plain text", plain, "", ""},
      {"preserved file too large", big, "", ""},
      {"missing file", dir.file("none.kwix"), "", ""},
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    KwixOpenRequest r;
    r.id = ++id;
    r.path = c.path;
    r.subject = c.subject;
    r.body = c.body;
    r.text_colour = INK;
    r.background = PAPER;
    r.font_size = 15;
    std::string direct_error, worker_error;
    KwixViewHandle* direct = one_shot(ctx_, r, &direct_error);
    KwixViewHandle* worker = through_worker(r, &worker_error);
    EXPECT_EQ(worker_error, direct_error) << c.name;
    ASSERT_EQ(worker == nullptr, direct == nullptr) << c.name << ": " << direct_error;
    if (!direct) continue;
    size_t a = 0, b = 0;
    EXPECT_EQ(std::string(worker->view->plain_text(&a)), std::string(direct->view->plain_text(&b))) << c.name;
    for (int width : {800, 320}) {
      ASSERT_NE(direct->view->render(width, 600, nullptr, 0, 0, 1), nullptr) << c.name;
      ASSERT_NE(worker->view->render(width, 600, nullptr, 0, 0, 1), nullptr) << c.name;
      EXPECT_FLOAT_EQ(worker->view->content_height(width, 1), direct->view->content_height(width, 1)) << c.name;
      ASSERT_EQ(worker->view->runs.size(), direct->view->runs.size()) << c.name << " " << width;
      for (size_t i = 0; i < direct->view->runs.size(); ++i) {
        EXPECT_EQ(worker->view->runs[i].text, direct->view->runs[i].text);
        EXPECT_FLOAT_EQ(worker->view->runs[i].x, direct->view->runs[i].x);
        EXPECT_FLOAT_EQ(worker->view->runs[i].y, direct->view->runs[i].y);
        EXPECT_EQ(worker->view->runs[i].start, direct->view->runs[i].start);
      }
    }
    kwix_view_free(ctx_, worker);
    kwix_view_free(ctx_, direct);
  }
}

// Only the newest request counts: a result is taken by its own id, an older
// one is dropped, and stopping frees whatever nobody took.
TEST_F(ViewOpener, TakeAnswersOnlyTheRequestAskedFor) {
  KwixOpenRequest first;
  first.id = 1;
  first.body = long_body(2000);
  KwixOpenRequest second;
  second.id = 2;
  second.body = "the message chosen next";
  kwix_view_opener_submit(opener_, first);
  kwix_view_opener_submit(opener_, second);
  ASSERT_TRUE(kwix_view_opener_wait(opener_, 2, kWaitMs));
  EXPECT_EQ(kwix_view_opener_take(opener_, 1), nullptr);
  KwixViewPrepared* p = kwix_view_opener_take(opener_, 2);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->handle, nullptr);
  size_t length = 0;
  EXPECT_STREQ(p->handle->view->plain_text(&length), "the message chosen next");
  EXPECT_EQ(kwix_view_opener_take(opener_, 2), nullptr);  // taken once
  kwix_view_prepared_free(p);

  KwixOpenRequest left;
  left.id = 3;
  left.body = "nobody takes this one";
  kwix_view_opener_submit(opener_, left);
  ASSERT_TRUE(kwix_view_opener_wait(opener_, 3, kWaitMs));  // TearDown's stop frees it
}

#ifdef OMBRIX_FAILPOINTS
// With no closed view's block to take, a request that asks for one gets a
// fresh kit block made on the worker, and the finished view lays out in it.
TEST_F(ViewOpener, AFreshKitBlockComesFromTheWorkerWhenNoViewLeftOne) {
  kwix_view_test_drop_spare_kit();
  ASSERT_TRUE(kwix_view_kit_needed());
  KwixOpenRequest r;
  r.id = 7;
  r.body = long_body(50);
  r.want_kit = true;
  kwix_view_opener_submit(opener_, r);
  ASSERT_TRUE(kwix_view_opener_wait(opener_, 7, kWaitMs));
  KwixViewPrepared* p = kwix_view_opener_take(opener_, 7);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->kit.kit, nullptr);
  const unsigned char* block = p->kit.memory.get();
  char error[256] = "";
  KwixViewHandle* h = kwix_view_finish_prepared(ctx_, p, error, sizeof error);
  ASSERT_NE(h, nullptr) << error;
  EXPECT_EQ(h->view->kit_memory.get(), block);
  ASSERT_NE(h->view->render(800, 600, nullptr, 0, 0, 1), nullptr);
  EXPECT_FALSE(h->view->runs.empty());
  kwix_view_free(ctx_, h);
  EXPECT_FALSE(kwix_view_kit_needed());  // the closed view left its block
}
#endif
