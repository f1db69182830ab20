#include "corvin/foundation/logging.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace logging {

namespace {

struct Sink {
    std::atomic<int> threshold{kProgress};
    std::atomic<bool> capturing{false};
    std::mutex mutex;  // guards records and the standard-error line
    std::vector<Record> records;
};

Sink& sink() {
    // Leaked on purpose: exit handlers and watchdog threads log after static destruction begins.
    static Sink* instance = new Sink();
    return *instance;
}

// The lines of this thread's outermost LineBatch, or null.
thread_local std::string* batchedLines = nullptr;

}  // namespace

bool is_enabled_for(int level, const char* /*source*/) {
    Sink& s = sink();
    return level >= s.threshold.load(std::memory_order_relaxed) || s.capturing.load(std::memory_order_relaxed);
}

void log(int level, const char* source, std::string_view text) {
    Sink& s = sink();
    const char* src = source ? source : "";
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.capturing.load(std::memory_order_relaxed)) {
        s.records.push_back(Record{level, src, std::string(text)});
    }
    if (level >= s.threshold.load(std::memory_order_relaxed)) {
        if (batchedLines != nullptr) {
            // The bytes the line below would write ("%.*s" ends at a NUL).
            fmt::format_to(std::back_inserter(*batchedLines), "[{}] {}: {}\n", level, src,
                           text.substr(0, text.find('\0')));
            return;
        }
        std::fprintf(stderr, "[%d] %s: %.*s\n", level, src, static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
    }
}

LineBatch::LineBatch() : outer_(batchedLines) {
    if (outer_ == nullptr) {
        batchedLines = &lines_;
    }
}

LineBatch::~LineBatch() {
    if (outer_ != nullptr) {
        return;
    }
    batchedLines = nullptr;
    if (lines_.empty()) {
        return;
    }
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::fwrite(lines_.data(), 1, lines_.size(), stderr);
    std::fflush(stderr);
}

namespace {

// Writes all of `line` to standard error unless it would have to wait past `deadline`.
// Plain write(2) on descriptor 2: the stdio stream's own lock may be held by a thread
// that is blocked writing to the same full pipe.
bool writeBefore(std::string_view line, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < line.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        const int ready = poll(&out, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (out.revents & POLLOUT) == 0) {
            return false;
        }
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool try_log(int level, const char* source, std::string_view text, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    Sink& s = sink();
    // Polled with try_lock rather than a timed lock: ThreadSanitizer does not see the
    // timed lock's acquisition and would report its unlock as an error.
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    const char* src = source ? source : "";
    if (s.capturing.load(std::memory_order_relaxed)) {
        s.records.push_back(Record{level, src, std::string(text)});
    }
    if (level < s.threshold.load(std::memory_order_relaxed)) {
        return true;
    }
    const std::string line = fmt::format("[{}] {}: {}\n", level, src, text);
    return writeBefore(line, deadline);
}

void set_threshold(int level) {
    sink().threshold.store(level, std::memory_order_relaxed);
}
int threshold() {
    return sink().threshold.load(std::memory_order_relaxed);
}

void start_capture() {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.records.clear();
    s.capturing.store(true, std::memory_order_relaxed);
}

std::vector<Record> stop_capture() {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.capturing.store(false, std::memory_order_relaxed);
    std::vector<Record> out;
    out.swap(s.records);
    return out;
}

std::vector<Record> captured() {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.records;
}

bool capturing() {
    return sink().capturing.load(std::memory_order_relaxed);
}

}  // namespace logging
