// The frame's hard-mode children: their counts reach the parent through the exit status.
#include "driver.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "library_fixture.h"

namespace {

class DriverTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Hard\n"), 1);
    }
    std::string log() { return read_file("disk.log"); }
};

// The body takes no arguments, so its result is passed through this global. It must be set before
// the fork, when each child gets its own copy.
int body_result = 0;
// Children are numbered from 1, and only the third reports a result.
int counted_body() {
    return child == 3 ? body_result : 0;
}
int crashing_body() {
    // SIGKILL cannot be caught, so this child ends without an exit status of its own.
    if (child == 2) raise(SIGKILL);
    return 0;
}

TEST_F(DriverTest, ChildCountsAreLoggedInSlotOrder) {
    body_result = 3;
    run_body_in_children(4, counted_body);
    EXPECT_EQ(log_error_count(), 3);
    EXPECT_NE(log().find(" : ERROR: Child 3 had errors, see above\n"), std::string::npos);
    EXPECT_EQ(log().find("Child 1"), std::string::npos);
    // The parent must leave its waiting state and clear the used slots.
    EXPECT_EQ(parent, 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(children[i], 0);
}

TEST_F(DriverTest, CountsAboveTheExitStatusRangeStillFail) {
    // 256 errors would read as 0 through an 8-bit exit status.
    for (int n : {255, 256, 1000, -1}) {
        fresh();
        ASSERT_EQ(parse("config:runtime:1 min\ntest:disk:Hard\n"), 1);
        body_result = n;
        run_body_in_children(3, counted_body);
        EXPECT_EQ(log_error_count(), 255) << n;
    }
}

TEST_F(DriverTest, ChildKilledBySignalIsAnError) {
    run_body_in_children(2, crashing_body);
    EXPECT_EQ(log_error_count(), 1);
    EXPECT_NE(log().find(" : ERROR: Child 2 killed by signal 9\n"), std::string::npos);
}

TEST_F(DriverTest, ChildThatCannotBeWaitedForIsAnErrorNotAPass) {
    // With SIGCHLD ignored the kernel reaps the children itself, and waitpid has nothing to tell.
    struct sigaction ignore = {}, old;
    // The old action is put back before the checks, as later tests need waitpid to work.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    body_result = 3;
    run_body_in_children(3, counted_body);
    sigaction(SIGCHLD, &old, nullptr);
    // This 3 is one error for each failed wait, not the count from child 3, which is lost. The log
    // lines below tell the two apart.
    EXPECT_EQ(log_error_count(), 3);
    for (int k = 1; k <= 3; k++) {
        EXPECT_NE(log().find(" : ERROR: Unable to wait for child " + std::to_string(k) +
                             ": No child processes\n"),
                  std::string::npos);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(children[i], 0);
}

TEST_F(DriverTest, ChildLinesCarryTheirNumber) {
    run_body_in_children(2, [] {
        log_info("hello");
        return 0;
    });
    EXPECT_NE(log().find(" :child 1: hello\n"), std::string::npos);
    EXPECT_NE(log().find(" :child 2: hello\n"), std::string::npos);
    EXPECT_EQ(child, 0);
}

TEST(ChildExit, StatusIsTheCountCappedAt255) {
    struct Case {
        int count, status;
    } cases[] = {{0, 0}, {1, 1}, {255, 255}, {256, 255}, {70000, 255}, {-3, 255}};
    for (const Case& c : cases) {
        pid_t pid = fork();
        // child_exit must not return, or the child would carry on with the test as a second copy
        // of the parent.
        if (pid == 0) child_exit(c.count);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.count;
    }
}

}  // namespace
