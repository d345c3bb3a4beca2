#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end is owned by `out`; the read end is returned so a test
// can see the write end close (read answers end of file).
int pipe_with_owned_writer(UniqueFd* out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  out->reset(ends[1]);
  return ends[0];
}

bool reader_sees_end(int read_end) {
  char byte;
  return read(read_end, &byte, 1) == 0;
}

// A descriptor number that is closed, high enough that the lowest-free rule
// gives it to nobody else meanwhile: closing it fails with EBADF.
int closed_high_number() {
  const int low = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (low < 0) return -1;
  const int high = fcntl(low, F_DUPFD_CLOEXEC, 512);
  close(low);
  if (high < 0) return -1;
  close(high);
  return high;
}

TEST(UniqueFd, ClosesWhenItLeavesScope) {
  int read_end;
  {
    UniqueFd writer;
    read_end = pipe_with_owned_writer(&writer);
    ASSERT_GE(read_end, 0);
    EXPECT_TRUE(writer.valid());
    EXPECT_TRUE(static_cast<bool>(writer));
  }
  EXPECT_TRUE(reader_sees_end(read_end));
  close(read_end);
}

TEST(UniqueFd, EmptyHoldsNothing) {
  UniqueFd none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(-1, none.get());
  EXPECT_EQ(0, none.close_checked());
  UniqueFd failed_open(open("/nonexistent/unique_fd", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed_open);
}

TEST(UniqueFd, MoveHandsOwnershipOn) {
  UniqueFd first;
  const int read_end = pipe_with_owned_writer(&first);
  ASSERT_GE(read_end, 0);
  const int fd = first.get();

  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(fd, second.get());

  UniqueFd third;
  third = std::move(second);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(fd, third.get());
  EXPECT_TRUE(is_open(fd));

  third = UniqueFd();  // assigning over a held descriptor closes it
  EXPECT_FALSE(third.valid());
  EXPECT_TRUE(reader_sees_end(read_end));
  close(read_end);
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
  int fd;
  {
    UniqueFd held(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    fd = held.release();
    EXPECT_FALSE(held.valid());
    EXPECT_EQ(-1, held.release());
  }
  EXPECT_TRUE(is_open(fd));
  EXPECT_EQ(0, close(fd));
}

TEST(UniqueFd, ResetClosesAndKeepsErrno) {
  UniqueFd held;
  const int read_end = pipe_with_owned_writer(&held);
  ASSERT_GE(read_end, 0);
  const int fd = held.get();
  held.reset(fd);  // the same descriptor again is kept, not closed
  EXPECT_TRUE(is_open(fd));

  errno = ENOSPC;
  held.reset();
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_FALSE(held.valid());
  EXPECT_TRUE(reader_sees_end(read_end));

  close(read_end);

  // A close that fails (the number was closed behind its back) keeps errno too.
  const int stale = closed_high_number();
  ASSERT_GE(stale, 0);
  held.reset(stale);
  errno = EEXIST;
  held.reset();
  EXPECT_EQ(EEXIST, errno);
}

TEST(UniqueFd, CloseCheckedAnswersCloseResult) {
  UniqueFd good;
  const int read_end = pipe_with_owned_writer(&good);
  ASSERT_GE(read_end, 0);
  EXPECT_EQ(0, good.close_checked());
  EXPECT_FALSE(good.valid());
  EXPECT_TRUE(reader_sees_end(read_end));
  close(read_end);

  const int number = closed_high_number();
  ASSERT_GE(number, 0);
  UniqueFd stale(number);
  errno = 0;
  EXPECT_EQ(-1, stale.close_checked());
  EXPECT_EQ(EBADF, errno);
  EXPECT_FALSE(stale.valid());
}

}  // namespace
