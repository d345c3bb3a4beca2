// Tell dispatch lock and send-task publishing.
//
// The tell dispatch mutex makes sure one notification is never dispatched by
// two threads at once: the tell step of a send holds it for its whole
// dispatch, the retry worker only tries it (a pass is skipped while busy),
// a user's stop and the upload's placement recovery take it as well.
//
// Publishing ("send recovery"): once the Sent copy of a send is finalised
// and none of its notifications is pending, its task record says how many
// recipients accepted the message, and the send's owner row is marked
// published so it is not listed again.
//
// Lock order: the durable-send lock before the tell dispatch mutex; the
// send-recovery mutex (held across send_task_publish_pending) is taken while
// the dispatch mutex is held (retry worker) or after it was released (tell
// step), never the other way round. Both are plain process-wide mutexes.
#pragma once

#include "core/result.h"
#include "core/thread_annotations.h"
#include "mail/mail_db.h"
#include "mail/send_bookkeeping.h"

// Task messages (shown to the user).
#define SEND_PUBLISH_RECOVERING_TEXT "Recovering email send"
#define SEND_PUBLISH_SENT_FORMAT "Message sent: %d/%d recipients accepted; Sent copy saved"
#define SEND_PUBLISH_INCOMPLETE_FORMAT "Send incomplete: %d/%d recipients accepted; Sent copy saved"
// Follows the incomplete line: the refused recipients with their reasons.
#define SEND_PUBLISH_NOT_REACHED_FORMAT "Not reached: %s"
// Task data member: the refused recipients' addresses joined by ", ".
#define SEND_PUBLISH_REFUSED_MEMBER "refused_recipients"
#define SEND_PUBLISH_PENDING_FORMAT "Send recovery pending: %d/%d recipients accepted; %s"
#define SEND_PUBLISH_RETRIES_QUEUED_TEXT "notification retries queued"
#define SEND_PUBLISH_FINALIZATION_QUEUED_TEXT "Sent finalization queued"

enum { SEND_PUBLISH_PENDING_PROGRESS = 95, SEND_PUBLISH_LINE_SIZE = 2048 };

// Tell dispatch mutex (named for the thread-safety analysis). The dispatch
// runs units on the mail database, so it is taken before the connection mutex.
extern Mutex tell_dispatch_mutex OMBRIX_ACQUIRED_BEFORE(mail_db_connection_mutex);
void tell_dispatch_lock() OMBRIX_ACQUIRE(tell_dispatch_mutex);
bool tell_dispatch_trylock() OMBRIX_TRY_ACQUIRE(true, tell_dispatch_mutex);  // never waits
void tell_dispatch_unlock() OMBRIX_RELEASE(tell_dispatch_mutex);

// Publishing
// Under the send-recovery mutex: finishes every open sent intent, lists the
// unpublished owners and publishes each. RESULT_SUCCESS, or the last
// non-zero result of finishing, listing or publishing.
CoreResult send_task_publish_pending();
// Brings the owner's task record up to date (recreating a missing task file,
// setting a failed one running again), and marks the owner published once it
// has settled. RESULT_SUCCESS, or the code of the failing task or database
// step.
CoreResult send_task_publish_one(const SendTaskOwnerRecord* owner);
// Publishes the send of `task_id` from its durable state whether or not its
// owner was published before (a restart may have set its task running
// again). RESULT_NOT_FOUND when the task owns no send.
CoreResult send_task_publish_task(const char* task_id);
// Every published send whose task is running again reports its settled
// outcome; the number of tasks so mended, -1 when the owners can't be listed.
int send_task_republish_running();

// Stripe upload tasks
// Ends the tasks of the send's stripe uploads (the transfers `send_task`
// owns) whose transfers ended and whose tasks were failed at a start as
// interrupted (a kill while the send uploaded), and with `left_open` also
// those still running (a kill left them open; at a start only, when no
// transfer worker may still end them): each takes `status`, `progress` (-1
// keeps it) and `message`. The `keep_count` tasks of `keep_ids` (a transfer
// manager still holds them) are left alone. The number of tasks ended.
int send_stripe_tasks_end(const char* send_task, bool left_open, const char* status, int progress,
                          const char* message, const char* const* keep_ids, size_t keep_count);
// The same with the send task's own status and message once it is final
// (success, failed or cancelled; progress 100 for success); 0 before.
int send_stripe_tasks_end_as_final(const char* send_task, bool left_open, const char* const* keep_ids,
                                   size_t keep_count);
