#include "mail/kwix_recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sql.h"
#include "kwix/kwix_test_support.h"
#include "mail/mail_test_support.h"

namespace {

using kwix_test::Bytes;

// Messages stored as unreadable, reopened so that the open's recovery runs.
class KwixRecoveryTest : public mailtest::MailDbTest {
 protected:
  void store(int n, const Bytes& body, const char* subject = KWIX_RECOVERY_PARSE_ERROR_SUBJECT) {
    uint8_t id[16];
    mailtest::guid_of(n, id);
    SqlStmt stmt;
    ASSERT_EQ(sql_prepare_bound(db(), &stmt, "INSERT INTO ombrix_emails(email_id, subject, body) VALUES(?,?,?)",
                                SqlGuid{id}, subject, SqlBlob{body.data(), body.size()}),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  }
  void reopen() {
    ombrix_db_close();
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
  }
  static std::string id_literal(int n) {
    uint8_t id[16];
    mailtest::guid_of(n, id);
    std::string out = "X'";
    char two[3];
    for (uint8_t b : id) {
      snprintf(two, sizeof two, "%02X", b);
      out += two;
    }
    return out + "'";
  }
  static std::string where(int n) { return " WHERE email_id=" + id_literal(n); }
  std::string subject(int n) { return text_on(db(), "SELECT subject FROM ombrix_emails" + where(n)); }
  std::string body(int n) { return text_on(db(), "SELECT body FROM ombrix_emails" + where(n)); }
  int64_t recovered(int n) { return scalar("SELECT recovered FROM ombrix_kwix_recovery" + where(n)); }
  Bytes raw_kept(int n) {
    Bytes out;
    SqlStmt stmt;
    std::string sql = "SELECT raw_body FROM ombrix_kwix_recovery" + where(n);
    if (stmt.prepare(db(), sql.c_str()) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const uint8_t* p = (const uint8_t*)sqlite3_column_blob(stmt, 0);
      out.assign(p, p + sqlite3_column_bytes(stmt, 0));
    }
    return out;
  }
  // Everything the recovery may change, as one text.
  std::string snapshot() {
    std::string out;
    SqlStmt stmt;
    stmt.prepare(db(),
                 "SELECT hex(email_id), subject, hex(body) FROM ombrix_emails UNION ALL SELECT hex(email_id), "
                 "original_subject || recovered, hex(raw_body) FROM ombrix_kwix_recovery ORDER BY 1, 2");
    while (sqlite3_step(stmt) == SQLITE_ROW)
      for (int c = 0; c < 3; c++) {
        const unsigned char* t = sqlite3_column_text(stmt, c);
        out += t ? (const char*)t : "<null>";
        out += '|';
      }
    return out;
  }
};

// A compressed v1 document (Version 1, Compression 1) whose meta pairs were
// lost: what is left starts with the field separator.
Bytes headless_body(const std::string& text) {
  kwix_test::V1 doc;
  doc.pairs = {{30, {1}}, {31, {1}}};
  doc.compress = true;
  kwix_test::Styles styles;
  styles.table(5, kwix_test::header(1, 0), kwix_test::text_record());
  doc.styles = styles.build();
  doc.text = kwix_test::bytes({0x02, 0x11, 0});  // STX, a run of style 0
  kwix_test::append(doc.text, kwix_test::bytes(text));
  kwix_test::append(doc.text, kwix_test::bytes({0x14, 0x03}));
  Bytes whole = doc.build();
  return Bytes(whole.begin() + 8, whole.end());
}

TEST_F(KwixRecoveryTest, ReadableBodiesAreRecoveredAtOpen) {
  store(1, kwix_test::v0({{2, kwix_test::bytes("Quarterly figures")}}, "See the numbers below."));
  store(2, kwix_test::v0({}, "No subject here."));
  const Bytes headless = headless_body("Recovered from a headless body");
  ASSERT_EQ(headless[0], 0x1C);
  store(3, headless);
  store(4, kwix_test::v0({{2, kwix_test::bytes("Fine")}}, "Stored normally."), "Fine");
  reopen();

  EXPECT_EQ(subject(1), "Quarterly figures");
  EXPECT_EQ(body(1), "See the numbers below.");
  EXPECT_EQ(recovered(1), 1);
  EXPECT_EQ(subject(2), KWIX_RECOVERY_DEFAULT_SUBJECT);
  EXPECT_EQ(body(2), "No subject here.");
  EXPECT_EQ(subject(3), KWIX_RECOVERY_DEFAULT_SUBJECT);
  EXPECT_EQ(body(3), "Recovered from a headless body");
  EXPECT_EQ(recovered(3), 1);
  EXPECT_EQ(raw_kept(3), headless);  // the raw body stays, without the prefix
  // A message with another subject is never examined.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_kwix_recovery" + where(4)), 0);
  // The full-text index follows the update.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_emails_fts WHERE ombrix_emails_fts MATCH 'Quarterly'"), 1);
}

TEST_F(KwixRecoveryTest, TheOpenFindsMarkedMessagesThroughAnIndexNotARowScan) {
  // The pass runs at every open: its search must not read every message.
  std::string plan;
  SqlStmt stmt;
  ASSERT_EQ(stmt.prepare(db(),
                         "EXPLAIN QUERY PLAN SELECT email_id, CAST(body AS BLOB) FROM ombrix_emails e WHERE "
                         "subject='(KWIX Parse Error)' AND NOT EXISTS(SELECT 1 FROM ombrix_kwix_recovery r WHERE "
                         "r.email_id=e.email_id)"),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) plan += std::string((const char*)sqlite3_column_text(stmt, 3)) + "\n";
  EXPECT_NE(plan.find("idx_ombrix_emails_parse_error"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN e\n"), std::string::npos) << plan;
}

TEST_F(KwixRecoveryTest, UnreadableAndOversizedBodiesAreMarkedAndLeftAlone) {
  const Bytes garbage = kwix_test::bytes({0x05, 0x00, 0xFF, 0x10, 0x41});
  store(1, garbage);
  Bytes big = kwix_test::v0({{2, kwix_test::bytes("Too big")}}, std::string(KWIX_RECOVERY_BODY_LIMIT, 'a'));
  big.resize(KWIX_RECOVERY_BODY_LIMIT);  // exactly at the limit: never decoded
  store(2, big);
  Bytes just_under = kwix_test::v0({{2, kwix_test::bytes("Just fits")}}, "");
  just_under.resize(KWIX_RECOVERY_BODY_LIMIT - 1, 'b');
  store(3, just_under);
  store(4, Bytes{});
  reopen();

  for (int n : {1, 2, 4}) {
    EXPECT_EQ(subject(n), KWIX_RECOVERY_PARSE_ERROR_SUBJECT) << n;
    EXPECT_EQ(recovered(n), 0) << n;
  }
  EXPECT_EQ(raw_kept(1), garbage);
  EXPECT_EQ(raw_kept(2), big);
  EXPECT_EQ(subject(3), "Just fits");
  EXPECT_EQ(recovered(3), 1);
}

TEST_F(KwixRecoveryTest, ASecondRunChangesNothing) {
  store(1, kwix_test::v0({{2, kwix_test::bytes("Once")}}, "Only once."));
  store(2, kwix_test::bytes({0x05, 0x00, 0xFF}));
  reopen();
  const std::string after_first = snapshot();
  EXPECT_EQ(subject(1), "Once");
  {
    MailDbLock hold;  // as the open holds it
    kwix_recovery_run();
  }
  EXPECT_EQ(snapshot(), after_first);
  reopen();
  EXPECT_EQ(snapshot(), after_first);
  // Even a message that carries the error subject again is examined once only.
  exec("UPDATE ombrix_emails SET subject='" KWIX_RECOVERY_PARSE_ERROR_SUBJECT "'" + where(1));
  const std::string marked_again = snapshot();
  {
    MailDbLock hold;  // as the open holds it
    kwix_recovery_run();
  }
  EXPECT_EQ(snapshot(), marked_again);
}

TEST_F(KwixRecoveryTest, AMessageWithoutBodyDoesNotBlockTheOthers) {
  uint8_t id[16];
  mailtest::guid_of(1, id);
  SqlStmt stmt;
  ASSERT_EQ(sql_prepare_bound(db(), &stmt, "INSERT INTO ombrix_emails(email_id, subject, body) VALUES(?,?,NULL)",
                              SqlGuid{id}, KWIX_RECOVERY_PARSE_ERROR_SUBJECT),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  stmt.finalize();
  store(2, kwix_test::v0({{2, kwix_test::bytes("Next")}}, "Next body."));
  reopen();
  EXPECT_EQ(recovered(1), 0);
  EXPECT_EQ(subject(2), "Next");
}

TEST_F(KwixRecoveryTest, AFailingRunLeavesNothingBehind) {
  store(1, kwix_test::v0({{2, kwix_test::bytes("Kept back")}}, "Body."));
  store(2, kwix_test::v0({{2, kwix_test::bytes("Second")}}, "Body two."));
  // The second message's update fails: the whole run is rolled back.
  exec("CREATE TRIGGER refuse_second BEFORE UPDATE ON ombrix_emails WHEN old.email_id=" + id_literal(2) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::string before = snapshot();
  {
    MailDbLock hold;  // as the open holds it
    kwix_recovery_run();
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_kwix_recovery"), 0);
  exec("DROP TRIGGER refuse_second");
  {
    MailDbLock hold;  // as the open holds it
    kwix_recovery_run();
  }
  EXPECT_EQ(subject(1), "Kept back");
  EXPECT_EQ(subject(2), "Second");
}

}  // namespace
