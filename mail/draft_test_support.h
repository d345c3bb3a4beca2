// What every draft must be for Compose to open it as it was saved (header
// only, for the mail tests): the checks a draft saved from a stopped send
// shares with one Compose saved.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kwix/kwix_compose.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_store.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/sent_archive.h"
#include "testing/fs_test_support.h"

namespace mailtest {

// The draft `guid` is in Drafts with a list time, its subject and body; its
// stored document loads for editing with that body, as plain text; its one
// attachment is named `name` and lies in a file of the draft's own (not the
// send's snapshot) holding `bytes`.
inline void expect_draft_as_saved(const uint8_t guid[MAIL_GUID_SIZE], const std::string& subject,
                                  const std::string& body, const std::string& name, const std::string& bytes) {
  EmailRecord draft{};
  ASSERT_EQ(email_get(guid, &draft), RESULT_SUCCESS);
  EXPECT_EQ(draft.folder, MAIL_FOLDER_DRAFTS);
  EXPECT_GT(draft.received_timestamp, 0) << "the list shows no time";
  EXPECT_EQ(draft.received_timestamp, draft.sent_timestamp);
  EXPECT_EQ(subject, draft.subject);
  EXPECT_EQ(body, std::string(draft.body ? draft.body : "", size_t(draft.body_length)));
  email_record_free_body(&draft);

  char document[ATTACHMENT_PATH_SIZE];
  ASSERT_EQ(kwix_document_path(guid, document, sizeof document), 1);
  auto text = std::make_unique<char[]>(COMPOSE_TEXT_MAX + 1);
  auto styles = std::make_unique<ComposeStyles>();
  char message[256] = "";
  EXPECT_EQ(kwix_font_export(document, text.get(), COMPOSE_TEXT_MAX + 1, styles.get(), message, sizeof message), 1)
      << "Compose cannot load the draft: " << message;
  EXPECT_EQ(body, text.get());
  EXPECT_EQ(KWIX_BODY_PLAIN, styles->body_format) << "Compose's own start is plain text";

  AttachmentRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(attachment_list(guid, &rows, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(name, rows[0].name);
  const std::string path = rows[0].file_path;
  EXPECT_EQ(name, path.substr(path.find_last_of('/') + 1)) << path;
  EXPECT_EQ(std::string::npos, path.find("/" SENT_ARCHIVE_FOLDER "/")) << "the send's snapshot: " << path;
  EXPECT_EQ(bytes, test_read_file(path));
  EXPECT_EQ(int64_t(bytes.size()), rows[0].size_bytes);
  attachment_list_free(rows, count);
}

}  // namespace mailtest
