#pragma once
// Fixtures of the ring tests: a channel of the test's own (removed afterwards), and
// a child program whose output lines the test can wait for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "nimbat/vxl_ring.h"

extern char** environ;

namespace nimbat::test {

// A channel name no other test (or test process) uses, and its ring file, removed
// when the object goes.
class TestChannel {
public:
    explicit TestChannel(const std::string& stem) {
        static std::atomic<int> counter{0};
        name_ = "test/" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        char path[512];
        if (vxl_channel_to_path(name_.c_str(), path, sizeof path) == 0) {
            path_ = path;
        }
        unlink(path_.c_str());
    }
    ~TestChannel() { unlink(path_.c_str()); }
    TestChannel(const TestChannel&) = delete;
    TestChannel& operator=(const TestChannel&) = delete;

    const char* name() const { return name_.c_str(); }
    const std::string& path() const { return path_; }

private:
    std::string name_;
    std::string path_;
};

// A program started with posix_spawn (not fork: the sanitizers' runtimes do not
// survive a fork of a threaded process well). Its stdout is read line by line.
class ChildProgram {
public:
    explicit ChildProgram(std::vector<std::string> args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot create a pipe";
            return;
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << args[0];
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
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
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The next line of output without its newline; empty when none came in time or
    // the child closed its output.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return {};
            }
            pollfd p{outFd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(outFd_, chunk, sizeof chunk);
            if (n <= 0) {
                return {};
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The raw wait status once the child has ended.
    int wait() {
        int status = 0;
        if (pid_ > 0 && !reaped_) {
            waitpid(pid_, &status, 0);
            reaped_ = true;
            status_ = status;
        }
        return status_;
    }

    void killNow() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
        }
    }

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string buffered_;
};

inline bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace nimbat::test
