// The motor fail-safe as a robot program meets it: each case runs the helper
// program in a child process and reads what it reports (see failsafe_child.cpp).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long a signalled child may stay silent before the signal is sent again.
// Only ThreadSanitizer's runtime loses signals (see ChildProgram::finish); elsewhere
// the bound is loose, so that a busy machine never makes a resend look necessary.
#ifdef __SANITIZE_THREAD__
constexpr int kResendAfterMs = 500;
#else
constexpr int kResendAfterMs = 5000;
#endif

constexpr const char* kAllOff = " 0:0 0:0 0:0 0:0";
// The helper's motors: 0 at 50 %, 1 inverted at 80 %, 2 at 40 ticks, 3 inverted at 12 ticks.
constexpr const char* kDriven = " 2:200 1:320 2:40 1:12";

class ChildProgram {
public:
    explicit ChildProgram(std::vector<std::string> args) {
        char errTemplate[] = "/tmp/hal_failsafe_stderr_XXXXXX";
        const int errFd = mkstemp(errTemplate);
        errPath_ = errTemplate;
        int out[2];
        if (errFd < 0 || pipe(out) != 0) {
            ADD_FAILURE() << "cannot set up the child's output";
            return;
        }
        args.insert(args.begin(), CORVIN_FAILSAFE_CHILD);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Spawned, not forked: a fork would run the fail-safe's fork handler in
        // this process's child before the exec.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << argv[0];
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(errFd);
        outFd_ = out[0];
    }

    ~ChildProgram() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (outFd_ >= 0) {
            close(outFd_);
        }
        unlink(errPath_.c_str());
    }

    // Reads output until a line starting with `prefix` arrives (true) or the output ends.
    bool waitForLine(const std::string& prefix) {
        for (;;) {
            for (std::size_t i = seen_; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) == 0) {
                    seen_ = i + 1;
                    return true;
                }
            }
            seen_ = lines_.size();
            if (!readSome()) {
                return false;
            }
        }
    }

    void signal(int sig) {
        signalledAt_ = Clock::now();
        resendSignal_ = sig;
        sendToChild(sig);
    }

    // Reads to the end of the output and reaps the child; returns its wait status.
    // A signal sent with signal() is repeated every kResendAfterMs until the child
    // ends: ThreadSanitizer's runtime now and then loses a signal that arrives
    // just as the program starts waiting, before any handler of ours could see
    // it. A child that never acts on the signal still fails the test.
    int finish() {
        while (readSome(resendSignal_ != 0 ? kResendAfterMs : 20000)) {
        }
        if (timedOut_) {
            sendToChild(SIGKILL);
        }
        int status = 0;
        if (pid_ > 0) {
            waitpid(pid_, &status, 0);
        }
        endedAt_ = Clock::now();
        reaped_ = true;
        return status;
    }

    int resends() const { return resends_; }
    double secondsFromSignalToEnd() const { return std::chrono::duration<double>(endedAt_ - signalledAt_).count(); }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string errors() const {
        std::ifstream in(errPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // What follows "<kind> <pid>" on the lines of one kind ("log", "channels", ...),
    // from process `pid` or, when it is empty, from any process.
    std::vector<std::string> linesOf(const std::string& kind, const std::string& pid = "") const {
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            if (line.rfind(kind + " ", 0) != 0) {
                continue;
            }
            const std::string rest = line.substr(kind.size() + 1);
            const std::size_t space = rest.find(' ');
            if (!pid.empty() && rest.substr(0, space) != pid) {
                continue;
            }
            out.push_back(space == std::string::npos ? "" : rest.substr(space));
        }
        return out;
    }

    std::string childPid() const { return std::to_string(pid_); }

private:
    void sendToChild(int sig) const {
        if (pid_ > 0) {  // never kill(-1, ...)
            kill(pid_, sig);
        }
    }

    bool readSome(int timeoutMs = 20000) {
        pollfd p{outFd_, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, timeoutMs) > 0) {
                break;
            }
            // A generous bound, so that a hanging child fails the test instead of the run.
            if (resendSignal_ == 0 || ++resends_ > 20000 / timeoutMs) {
                ADD_FAILURE() << "no output from the child for 20 s";
                timedOut_ = true;
                return false;
            }
            sendToChild(resendSignal_);
        }
        char buffer[4096];
        const ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        partial_.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int outFd_ = -1;
    bool reaped_ = false;
    bool timedOut_ = false;
    int resendSignal_ = 0;
    int resends_ = 0;
    std::string errPath_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::size_t seen_ = 0;
    Clock::time_point signalledAt_{};
    Clock::time_point endedAt_{};
};

long count(const std::vector<std::string>& v, const std::string& item) {
    return std::count(v.begin(), v.end(), item);
}

void expectNoSanitizerReport(const ChildProgram& child) {
    EXPECT_THAT(child.errors(), ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

// " 2 Mock Motor disableAll executed" is how a switch-off line reads after the pid.
const std::string kSwitchOff = " 2 Mock Motor disableAll executed";

struct SignalCase {
    int sig;
    bool driveLike;
    const char* handlerOwner;
};

TEST(MotorFailSafe, SignalsSwitchAllChannelsOffOnceAndEndTheProcessBySignal) {
    const std::vector<SignalCase> cases = {
        {SIGINT, false, "libverdal.so"},
        {SIGTERM, false, "libverdal.so"},
        // The module loaded later replaced the handler: its fail-safe acts.
        {SIGINT, true, "hal_drive_like.so"},
        {SIGTERM, true, "hal_drive_like.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << strsignal(c.sig) << (c.driveLike ? " with a drive-like module" : ""));
        std::vector<std::string> args = {"signal"};
        if (c.driveLike) {
            args.insert(args.end(), {"--drive-like", CORVIN_DRIVE_LIKE_PATH});
        }
        ChildProgram child(args);
        ASSERT_TRUE(child.waitForLine("ready")) << child.errors();
        child.signal(c.sig);
        const int status = child.finish();

        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << child.errors();
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_THAT(child.linesOf("handler"), ::testing::ElementsAre(" " + std::string(c.handlerOwner)));
        EXPECT_THAT(child.linesOf("driven"), ::testing::ElementsAre(kDriven));
        EXPECT_EQ(count(child.linesOf("log"), kSwitchOff), 1);
        EXPECT_THAT(child.linesOf("channels"), ::testing::ElementsAre(kAllOff));
        EXPECT_LT(child.secondsFromSignalToEnd(), 5.0);  // one 5 ms poll in practice; bound kept loose
#ifndef __SANITIZE_THREAD__
        EXPECT_EQ(child.resends(), 0);  // the first signal is the one acted on
#endif
        RecordProperty("seconds_from_signal_to_end", std::to_string(child.secondsFromSignalToEnd()));
        expectNoSanitizerReport(child);
    }
}

TEST(MotorFailSafe, NormalExitSwitchesOffOncePerFailSafeWhileTheBoardLives) {
    struct ExitCase {
        bool driveLike;
        long switchOffs;
    };
    for (const auto& c : {ExitCase{false, 1}, ExitCase{true, 2}}) {
        SCOPED_TRACE(c.driveLike ? "libverdal and a drive-like module" : "libverdal alone");
        std::vector<std::string> args = {"exit"};
        if (c.driveLike) {
            args.insert(args.end(), {"--drive-like", CORVIN_DRIVE_LIKE_PATH});
        }
        ChildProgram child(args);
        const int status = child.finish();
        ASSERT_TRUE(WIFEXITED(status)) << child.errors();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_THAT(child.linesOf("driven"), ::testing::ElementsAre(kDriven));
        EXPECT_EQ(count(child.linesOf("log"), kSwitchOff), c.switchOffs);
        EXPECT_EQ(child.linesOf("channels"), std::vector<std::string>(static_cast<std::size_t>(c.switchOffs), kAllOff));

        // The board is destroyed once, after the last switch-off.
        const auto& lines = child.lines();
        std::size_t lastSwitchOff = 0;
        std::size_t boardGone = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find("Mock Motor disableAll executed") != std::string::npos) {
                lastSwitchOff = i;
            }
            if (lines[i].rfind("board-destroyed", 0) == 0) {
                EXPECT_EQ(boardGone, lines.size()) << "destroyed twice";
                boardGone = i;
            }
        }
        ASSERT_LT(boardGone, lines.size()) << "the board was never destroyed";
        EXPECT_GT(boardGone, lastSwitchOff);
        expectNoSanitizerReport(child);
    }
}

// A process forked from a robot program (no exec) has the fail-safe's handler but
// not its watchdog thread; signals must still switch off and end it.
TEST(MotorFailSafe, AForkedChildIsProtectedToo) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support new threads, nor their signals, after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
    // glibc hands the child a usable allocator before the at-fork handlers run;
    // AddressSanitizer's fork keeps its own allocator locked until they are done,
    // so the child's new watchdog blocks in its first allocation.
    GTEST_SKIP() << "AddressSanitizer's allocator stays locked while at-fork handlers start threads";
#endif
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        ChildProgram program({"fork", std::to_string(sig)});
        const int status = program.finish();
        ASSERT_TRUE(WIFEXITED(status)) << program.errors();
        ASSERT_EQ(WEXITSTATUS(status), 0) << program.errors();

        std::vector<std::string> report;
        for (const auto& line : program.lines()) {
            if (line.rfind("child ", 0) == 0) {
                report.push_back(line);
            }
        }
        ASSERT_EQ(report.size(), 1u);
        std::istringstream fields(report[0]);
        std::string word, forkedPid, how;
        int number = 0;
        fields >> word >> forkedPid >> how >> number;
        EXPECT_EQ(how, "signaled");
        EXPECT_EQ(number, sig);
        EXPECT_THAT(program.linesOf("driven", forkedPid), ::testing::ElementsAre(kDriven));
        EXPECT_EQ(count(program.linesOf("log", forkedPid), kSwitchOff), 1);
        EXPECT_THAT(program.linesOf("channels", forkedPid), ::testing::ElementsAre(kAllOff));
        // The parent goes on and switches off at its own exit.
        EXPECT_EQ(count(program.linesOf("log", program.childPid()), kSwitchOff), 1);
        expectNoSanitizerReport(program);
    }
}

}  // namespace
