// The motor switch-off and the signal fail-safe must not wait on a standard error that
// nobody reads (a paused terminal, a stuck log reader): neither the log line of the
// switch-off nor anything the board writes may hold them up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "corvin/foundation/logging.hpp"
#include "corvin/hal/motor.hpp"
#include "platform/mock/core/mock_platform.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using platform::mock::core::MockPlatform;
using platform::mock::core::MotorDir;

// A pipe of one page whose write end is already full.
struct FullPipe {
    // Both stay -1 when pipe() fails, and the destructor's close(-1) then merely returns an error.
    int readEnd = -1;
    int writeEnd = -1;

    FullPipe() {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        readEnd = fds[0];
        writeEnd = fds[1];
        // With a capacity of 4096 bytes, sixteen blocks of 256 fill the pipe exactly, so not even
        // a one-byte write fits afterwards.
        fcntl(writeEnd, F_SETPIPE_SZ, 4096);
        const int flags = fcntl(writeEnd, F_GETFL);
        // Non-blocking just for the filling: the write that finds no room returns -1 and ends the
        // loop instead of hanging the constructor.
        fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
        const char block[256] = {};
        while (write(writeEnd, block, sizeof block) > 0) {
        }
        // Blocking mode must be back before the pipe serves as standard error. The flag belongs to
        // the open file description, which dup2 shares, so a logger would otherwise get EAGAIN
        // instead of getting stuck.
        fcntl(writeEnd, F_SETFL, flags);
    }
    ~FullPipe() {
        close(readEnd);
        close(writeEnd);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    // Reads what is there without waiting.
    void drain() const {
        const int flags = fcntl(readEnd, F_GETFL);
        // The write end is still open, so a blocking read of the emptied pipe would wait for more
        // data rather than report end of file.
        fcntl(readEnd, F_SETFL, flags | O_NONBLOCK);
        char buffer[4096];
        while (read(readEnd, buffer, sizeof buffer) > 0) {
        }
        fcntl(readEnd, F_SETFL, flags);
    }
    int pending() const {
        int bytes = 0;
        ioctl(readEnd, FIONREAD, &bytes);
        return bytes;
    }
};

TEST(BlockedStandardError, SwitchOffTurnsEveryChannelOffAndReturnsWhileTheLogSinkIsStuck) {
    MockPlatform& board = MockPlatform::instance();
    // Every channel starts out driven, so that finding it off at the end shows the switch-off
    // reached it.
    for (std::uint8_t ch = 0; ch < MockPlatform::kMotorChannels; ++ch) {
        board.setMotor(ch, MotorDir::Forward, 200);
    }
    const int savedThreshold = logging::threshold();
    logging::set_threshold(logging::kProgress);
    FullPipe stderrPipe;
    const int savedStderr = dup(STDERR_FILENO);
    dup2(stderrPipe.writeEnd, STDERR_FILENO);

    // This thread blocks in its write to the full pipe, holding the log sink.
    std::thread stuckLogger([] { logging::log(logging::kProgress, "test", "a line nobody reads"); });
    // Nothing announces that the logger has blocked; this pause gives it time to get into its
    // write before the switch-off starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Runs on its own thread so that the wait can be bounded. The future's destructor waits for
    // the task, so the task has to be finished before the test leaves, even after a timeout.
    auto switchOff = std::async(std::launch::async, [] { corvin::hal::motor::Motor::disableAll(); });
    const bool returned = switchOff.wait_for(std::chrono::seconds(5)) == std::future_status::ready;

    // Unblock everything before judging, so that a failure cannot hang the test.
    dup2(savedStderr, STDERR_FILENO);
    // Later writes now reach the real standard error, but one already blocked stays in the pipe
    // until someone reads it; hence the draining below.
    close(savedStderr);
    while (switchOff.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        stderrPipe.drain();
    }
    // When the switch-off returned in time, the loop above never ran its body, and this drain is
    // what frees the logger for the join.
    stderrPipe.drain();
    stuckLogger.join();
    logging::set_threshold(savedThreshold);

    EXPECT_TRUE(returned) << "the switch-off waited on the stuck log sink";
    for (std::uint8_t ch = 0; ch < MockPlatform::kMotorChannels; ++ch) {
        const auto state = board.getMotorState(ch);
        EXPECT_EQ(state.dir, MotorDir::Off) << int(ch);
        EXPECT_EQ(state.value, 0u) << int(ch);
    }
}

struct SignalCase {
    const char* mode;
    int signal;
    const char* name;
};

class BlockedStandardErrorChild : public ::testing::TestWithParam<SignalCase> {};

// The child's standard error is a one-page pipe that this test never reads.
TEST_P(BlockedStandardErrorChild, EndsByTheSignalWithinOneSecond) {
    const SignalCase c = GetParam();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    fcntl(err[1], F_SETPIPE_SZ, 4096);

    std::string program = CORVIN_BLOCKED_STDERR_CHILD;
    std::string mode = c.mode;
    char* argv[] = {program.data(), mode.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write ends closed, a child that dies before reporting gives the read below
    // end of file, a count of 0, instead of leaving it waiting.
    close(out[1]);
    close(err[1]);
    ASSERT_EQ(spawned, 0);

    char ready[6] = {};
    ASSERT_EQ(read(out[0], ready, 6), 6) << "the child did not start";
    // Wait until the child has filled the pipe and stopped writing: it is blocked.
    int last = -1;
    // The child counts as blocked once the unread byte count is above zero and unchanged for over
    // 300 ms; any change restarts the period. A count last seen changing at 120 ms ends the loop
    // shortly after 420 ms. After 30 s the signal is sent regardless.
    auto steadySince = Clock::now();
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < giveUp) {
        int pending = 0;
        ioctl(err[0], FIONREAD, &pending);
        if (pending != last) {
            last = pending;
            steadySince = Clock::now();
        } else if (pending > 0 && Clock::now() - steadySince > std::chrono::milliseconds(300)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ASSERT_EQ(kill(child, c.signal), 0);
    const auto sent = Clock::now();
    int status = 0;
    bool ended = false;
    while (Clock::now() - sent < std::chrono::seconds(10)) {
        // WNOHANG returns 0 while the child runs, so the loop can keep checking its deadline.
        if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    // Kill and reap a surviving child before any assertion can leave the test, so that it does not
    // go on running.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(out[0]);
    close(err[0]);

    ASSERT_TRUE(ended) << "still alive 10 s after the signal";
    // The limit is one second, though the loop waits ten: a child ending after 3 s fails here but
    // still has its signal checked.
    EXPECT_LT(took.count(), 1000);
    // WTERMSIG means something only for a child killed by a signal; one that exits with a status
    // of its own fails here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal);
}

INSTANTIATE_TEST_SUITE_P(Modes, BlockedStandardErrorChild,
                         ::testing::Values(SignalCase{"log", SIGINT, "LoggingSigint"},
                                           SignalCase{"log", SIGTERM, "LoggingSigterm"},
                                           SignalCase{"sim", SIGINT, "SimulatingSigint"},
                                           SignalCase{"sim", SIGTERM, "SimulatingSigterm"}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) { return p.param.name; });

}  // namespace
