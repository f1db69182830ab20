#include "corvin/foundation/logging.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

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
        std::fprintf(stderr, "[%d] %s: %.*s\n", level, src, static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
    }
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
