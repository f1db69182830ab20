#pragma once
// Process-wide log sink.
//
// Callers ask is_enabled_for() first and only then build the text and call log(),
// so a disabled level costs no formatting; CORVIN_LOG does both steps. Lines at or
// above the threshold (default 2) go to standard error as "[<level>] <source>: <text>".
// A capture, when active, records every (level, source, text) triple whatever the
// threshold. The sink is never destroyed, so it works in exit-time code too.
// All functions are thread-safe.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

inline constexpr int kProgress = 2;
inline constexpr int kWarning = 3;

bool is_enabled_for(int level, const char* source);
void log(int level, const char* source, std::string_view text);
// log() for code that must not hang on logging (the motor switch-off): gives up when
// the sink is busy, or standard error cannot take the line, for longer than
// `patience`. Returns whether the line was recorded and written (or needed no
// writing). A line given up on may be recorded without having been written.
bool try_log(int level, const char* source, std::string_view text, std::chrono::milliseconds patience);

void set_threshold(int level);
int threshold();

struct Record {
    int level = 0;
    std::string source;
    std::string text;
    bool operator==(const Record&) const = default;
};

// Starts recording (discarding anything recorded before).
void start_capture();
// Stops recording and hands back what was recorded.
std::vector<Record> stop_capture();
// What has been recorded so far; the capture goes on.
std::vector<Record> captured();
bool capturing();

// While a LineBatch lives, the lines that log() writes on its thread are kept and
// go to standard error together when it ends: the same bytes, in the same order,
// with one write instead of one per line (on a simulated board a write costs more
// than a control cycle, and stopping the robot logs a brake line per motor). Captures
// record the lines as they are logged. Batches nest; the outermost writes. try_log
// never waits for a batch: its line is written at once. Not copyable; end it on the
// thread that began it.
class LineBatch {
public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

private:
    std::string lines_;
    std::string* outer_;
};

// Records for the lifetime of the object.
class ScopedCapture {
public:
    ScopedCapture() { start_capture(); }
    ~ScopedCapture() { stop_capture(); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    std::vector<Record> records() const { return captured(); }
};

}  // namespace logging

// Formats and logs only when the level is enabled for the source.
#define CORVIN_LOG(level, source, ...)                                     \
    do {                                                                   \
        if (::logging::is_enabled_for((level), (source))) {                \
            ::logging::log((level), (source), ::fmt::format(__VA_ARGS__)); \
        }                                                                  \
    } while (0)
