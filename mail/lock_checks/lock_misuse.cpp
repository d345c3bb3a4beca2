// Misuse of the mail locks that clang's thread-safety analysis must reject.
// Not part of any program: the test mail.LockAnnotations compiles each case
// (LOCK_CASE=n) and expects the diagnostic it lists; case 0 is the right use
// and must compile clean.
#include <cstdint>

#include "mail/dsend_queue.h"
#include "mail/mail_db.h"
#include "mail/send_publish.h"

namespace {

int g_counted OMBRIX_GUARDED_BY(mail_db_connection_mutex) = 0;

#if LOCK_CASE == 0
void right_use() {
  {
    MailDbLock db;
    g_counted++;
    MailDbKeptStmt stmt("SELECT 1");
  }
  tell_dispatch_lock();
  {
    MailDbLock db;
  }
  tell_dispatch_unlock();
  if (dsend_send_trylock()) dsend_send_unlock();
  uint8_t guid[16] = {};
  dsend_current_lock();
  (void)dsend_is_current_locked(guid);
  dsend_current_unlock();
}
#elif LOCK_CASE == 1
int guarded_read() { return g_counted; }  // the connection mutex is not held
#elif LOCK_CASE == 2
void kept_statement_unlocked() { MailDbKeptStmt stmt("SELECT 1"); }
#elif LOCK_CASE == 3
void dispatch_inside_unit() {
  MailDbLock db;
  tell_dispatch_lock();  // the dispatch lock comes before the connection mutex
  tell_dispatch_unlock();
}
#elif LOCK_CASE == 4
void send_inside_unit() {
  MailDbLock db;
  if (dsend_send_trylock()) dsend_send_unlock();
}
#elif LOCK_CASE == 5
bool current_unlocked() {
  uint8_t guid[16] = {};
  return dsend_is_current_locked(guid);
}
#elif LOCK_CASE == 6
void sync_inside_unit() {
  MailDbLock db;
  ombrix_db_sync();
}
#elif LOCK_CASE == 7
void pass_without_send_lock() { dsend_process_pass(nullptr); }
#endif

}  // namespace
