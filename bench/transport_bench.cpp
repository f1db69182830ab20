// The rings between two processes, against what the same hand-off costs without
// them: a futex hand-off on a shared page (the rings' own wake protocol, no ring)
// and a SOCK_SEQPACKET socket pair.
//
//   transport_bench [--rounds R] [--samples N] [--quick]
//
// Sender and receiver are two processes pinned to two distinct CPUs (unpinned, a
// sleeping receiver woken by a spinning sender measures scheduler noise, not the
// hand-off). Variants run interleaved, one after the other in every round, so that
// the machine's mood affects them alike. Prints a table per round, the ratios per
// round and their medians, each goal as met or not, and every figure again as JSON
// lines (prefix "JSON ").
//
// Latency: 64-byte messages every 200 us, CLOCK_MONOTONIC at publish (the time the
// message was due; the sender spins to it) and at receipt.
// Idle variants also report the share of sends made while the receiver was not
// blocked (then no wake-up was needed). Throughput: 64 B and 64 KiB, lossless (the
// sender stays at most slot_count - 1 messages ahead through a side counter; the
// socket blocks) and, for the ring, unthrottled with the share delivered. Every
// receiver checks order and checksums.

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbat/vxl_ring.h"
#include "seccomp_filter.hpp"
#if __has_include("nimbat/transport.hpp")
#include "nimbat/transport.hpp"
#define TRANSPORT_BENCH_HAS_TRANSPORT 1
#endif

namespace {

// Also the size of the futex page's payload array, so the ring and the baseline carry the same
// number of bytes. It has to cover the 32-byte message header.
constexpr std::size_t kLatencyBytes = 64;
// At 200,000 ns a variant sends 5,000 messages a second, so 20,000 samples take about 4 seconds.
constexpr int64_t kPacingNs = 200'000;
// Sent on top of the requested samples: indices 0 to 199 are checked for order and checksum, but
// count neither towards latency nor towards the not-blocked share.
constexpr std::size_t kWarmup = 200;
constexpr int64_t kSpinBeforeDueNs = 100'000;
// Length of the Control mapping and of the ring header mapping. Control has to fit in it, and
// munmap must be given the same length.
constexpr std::size_t kPageSize = 4096;

// ---- clock, CPUs, shared memory -------------------------------------------------

int64_t nowNs() {
    // The monotonic clock is shared by the processes of one machine, so a time stamped by the
    // sender can be subtracted from one taken in the receiver.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The deadline is absolute, so a sleep cut short by a signal restarts with the same timespec and
// does not drift. A deadline already past returns at once. clock_nanosleep hands back the error
// number itself instead of setting errno.
void sleepUntilNs(int64_t when) {
    timespec t{static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Tells the core that this is a spin loop. On other architectures the body is empty and the
// callers simply spin.
inline void cpuRelax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Lists the CPUs in ascending order from the process's affinity mask, so a restriction set from
// outside is respected. If the call fails the list is empty, which main handles like having fewer
// than two CPUs.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

// A negative number means no pinning, which is how main passes on that there are too few CPUs. The
// 0 given to sched_setaffinity stands for the calling thread.
void pinTo(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Gives an atomic view of a plain word, so that Control can stay a simple struct in shared memory
// while both processes access its words atomically.
template <class T>
std::atomic_ref<T> shared(T& word) {
    return std::atomic_ref<T>(word);
}

// The callers pass the plain operations without FUTEX_PRIVATE_FLAG, because waiter and waker are
// different processes. For FUTEX_WAIT the timeout is relative.
long futexCall(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Lives in a MAP_SHARED anonymous mapping made before the fork.
struct Control {
    // In the ring variants the sender raises this once the channel exists, and the receiver opens
    // the channel only after seeing it.
    uint32_t senderReady;
    // The sender holds its first message back until this is set, so that sending starts with a
    // receiver in place.
    uint32_t receiverReady;
    // Raised after the last publish. The ring throughput receiver reads it to tell a pause from
    // the end of the run.
    uint32_t senderDone;
    uint32_t pad0;
    // In the futex hand-off this word holds the pageSeq value the receiver last copied out, which
    // tells the sender that the page is free again.
    uint64_t consumed;  // the receiver's side counter for lossless throughput
    // This counter and the next are plain memory written by the sender alone. The parent reads
    // them after waitpid, when the sender has ended.
    uint64_t notBlockedSends;
    uint64_t sends;
    // Doubles as message number and futex word: each hand-off adds one, and a sleeping receiver
    // waits for it to change. The alignment starts a new cache line, apart from the flags and
    // counters above.
    alignas(64) uint32_t pageSeq;  // the futex baseline's shared page
    // Nonzero while the receiver is about to sleep, sleeping or just waking. The sender makes the
    // wake call only then.
    uint32_t pageWaiters;
    int64_t pageStamp;
    uint64_t pageIndex;
    unsigned char pagePayload[kLatencyBytes];
};

// The mapping must exist before runPair forks, since the child inherits it at the same address and
// both lambdas use the same pointer. The caller unmaps it once the results are read.
Control* newControl() {
    void* m = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    // Value initialisation starts with every flag and counter at zero, which the handshakes and
    // the first futex hand-off rely on.
    return new (m) Control{};
}

// Spins without a time limit. The acquire load pairs with the release store in raise, so whatever
// the other side wrote before raising the flag is visible afterwards.
void waitFlag(uint32_t& flag) {
    while (shared(flag).load(std::memory_order_acquire) == 0) {
        cpuRelax();
    }
}

void raise(uint32_t& flag) {
    shared(flag).store(1, std::memory_order_release);
}

// Runs `sender` in a child pinned to one CPU and `receiver` here, pinned to another.
void runPair(int senderCpu, int receiverCpu, const std::function<void()>& sender,
             const std::function<void()>& receiver) {
    // fork duplicates text still in the stdio buffer. Emptying it first keeps the child from ever
    // writing the same lines a second time.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        pinTo(senderCpu);
        sender();
        // Leaves without exit handlers, static destructors or a stdio flush. The child also never
        // unwinds the frame that called runPair, so a BenchChannel there removes its file in the
        // parent only.
        _exit(0);
    }
    // This pinning stays in force after the function returns, and the next child inherits it until
    // it pins itself. The list of allowed CPUs therefore has to be read before the first pair
    // runs.
    pinTo(receiverCpu);
    receiver();
    int status = 0;
    // Once the child is reaped its writes to Control are complete, so the caller may read the
    // sender's counters and unmap the page.
    waitpid(child, &status, 0);
}

// ---- messages --------------------------------------------------------------------
// bytes 0-7: zero (no transport latency record), 8-15: send time (ns), 16-23: index,
// 24-31: checksum of the rest, then filler.

uint64_t foldChecksum(const unsigned char* data, std::size_t size) {
    uint64_t sum = 0x9E3779B97F4A7C15ull;
    // The sum starts behind the 32-byte header, so the time and index can be stamped afresh for
    // every message without computing it again.
    std::size_t i = 32;
    // A 64-byte message gives four words, at offsets 32, 40, 48 and 56, and leaves nothing for the
    // byte loop. XOR followed by a multiplication makes the result depend on the order of the
    // words.
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        // memcpy reads the word whatever the alignment of the buffer.
        std::memcpy(&w, data + i, 8);
        sum = (sum ^ w) * 0x100000001B3ull;
    }
    for (; i < size; ++i) {
        sum = (sum ^ data[i]) * 0x100000001B3ull;
    }
    return sum;
}

// Sixteen message bodies with their checksums are built up front, so the sending loop writes just
// 16 bytes per message and its cost hardly depends on the message size.
struct Templates {
    std::vector<std::vector<unsigned char>> bodies;
    explicit Templates(std::size_t size) {
        for (unsigned t = 0; t < 16; ++t) {
            // The zero fill also provides bytes 0-7, which stamp never touches.
            std::vector<unsigned char> b(size, 0);
            for (std::size_t i = 32; i < size; ++i) {
                // The sum is cut to one byte. Byte 32 is 416 mod 256 = 160 in template 0 and 517
                // mod 256 = 5 in template 1. Any two templates differ in every filler byte, so a
                // body mixed from two messages shows up in the checksum.
                b[i] = static_cast<unsigned char>(i * 13 + t * 101);
            }
            const uint64_t sum = foldChecksum(b.data(), size);
            std::memcpy(b.data() + 24, &sum, 8);
            bodies.push_back(std::move(b));
        }
    }
    // Returns a pointer into the template, not a copy. The same body is stamped again 16 indices
    // later (0, 16, 32 and so on), so the bytes must be handed over before then.
    unsigned char* stamp(uint64_t index, int64_t sendNs) {
        auto& b = bodies[index % bodies.size()];
        std::memcpy(b.data() + 8, &sendNs, 8);
        std::memcpy(b.data() + 16, &index, 8);
        return b.data();
    }
};

struct Checked {
    uint64_t index = 0;
    int64_t sendNs = 0;
    bool intact = false;
};

// A message shorter than the header comes back with index 0 and not intact. The checksum does not
// cover the time and index, so a wrong index is left to the order check in Received::take.
Checked check(const unsigned char* data, std::size_t len) {
    Checked c;
    if (len < 32) {
        return c;
    }
    uint64_t sum;
    std::memcpy(&c.sendNs, data + 8, 8);
    std::memcpy(&c.index, data + 16, 8);
    std::memcpy(&sum, data + 24, 8);
    c.intact = sum == foldChecksum(data, len);
    return c;
}

// What a receiver saw.
struct Received {
    // In order of arrival until summarise sorts it in place.
    std::vector<int64_t> latencyNs;
    uint64_t delivered = 0;
    uint64_t lastIndex = 0;
    bool ordered = true;
    bool intact = true;
    int64_t firstNs = 0;
    int64_t lastNs = 0;

    void take(const unsigned char* data, std::size_t len, bool recordLatency) {
        // The clock is read before the checksum is computed, so checking a message does not add to
        // that message's own latency.
        const int64_t now = nowNs();
        const Checked c = check(data, len);
        intact = intact && c.intact;
        // Indices must rise strictly: a duplicate or a step back clears the flag for good. A gap,
        // such as 5 followed by 9, is allowed, because a ring may overwrite messages the receiver
        // was too slow for.
        if (delivered > 0 && c.index <= lastIndex) {
            ordered = false;
        }
        lastIndex = c.index;
        if (delivered++ == 0) {
            firstNs = now;
        }
        lastNs = now;
        // Warm-up is judged by index and not by the number received, so lost messages do not shift
        // which samples are counted.
        if (recordLatency && c.index >= kWarmup) {
            latencyNs.push_back(now - c.sendNs);
        }
    }
};

// Results travel from the receiver (this process) back to main; the sender's share
// of unblocked sends comes through Control.
struct Result {
    std::string variant;
    std::string kind;  // "latency" or "throughput"
    std::size_t bytes = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // us
    double msgPerS = 0, mbPerS = 0;
    // Empty means not measured, which differs from a measured share of zero. The printed line and
    // the JSON then leave the figure out.
    std::optional<double> notBlockedShare;
    // Filled in for the unthrottled ring runs, where messages may be lost by design.
    std::optional<double> deliveredShare;
    bool ordered = true, intact = true;
    uint64_t delivered = 0;
};

// Expects v sorted ascending and takes the element at q times the size, rounded down and capped at
// the last. With 20,000 samples p50 is element 10,000 and p99.9 is element 19,980, which leaves 19
// samples above it. No samples give 0.
double percentileUs(std::vector<int64_t>& v, double q) {
    if (v.empty()) {
        return 0;
    }
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
}

// Carries only the labels, with all figures at zero. The socket variants return it as it is when
// no socket pair can be made.
Result named(const std::string& variant, const std::string& kind, std::size_t bytes) {
    Result out;
    out.variant = variant;
    out.kind = kind;
    out.bytes = bytes;
    return out;
}

Result summarise(const std::string& variant, const std::string& kind, std::size_t bytes, Received& r) {
    Result out = named(variant, kind, bytes);
    // Sorting is what makes the percentiles below and the maximum, taken from the back, valid.
    std::sort(r.latencyNs.begin(), r.latencyNs.end());
    out.p50 = percentileUs(r.latencyNs, 0.50);
    out.p99 = percentileUs(r.latencyNs, 0.99);
    out.p999 = percentileUs(r.latencyNs, 0.999);
    out.max = r.latencyNs.empty() ? 0 : static_cast<double>(r.latencyNs.back()) / 1000.0;
    const double seconds = static_cast<double>(r.lastNs - r.firstNs) / 1e9;
    // N messages span N - 1 intervals: 1,001 messages received within one second make 1,000 msg/s.
    // The span runs from first to last receipt, so set-up and the wait at the end do not lower the
    // rate. A single message has no span and leaves the rates at 0.
    if (seconds > 0 && r.delivered > 1) {
        out.msgPerS = static_cast<double>(r.delivered - 1) / seconds;
        out.mbPerS = out.msgPerS * static_cast<double>(bytes) / 1e6;
    }
    out.ordered = r.ordered;
    out.intact = r.intact;
    out.delivered = r.delivered;
    return out;
}

// A latency variant's result; an idle one also says how often the receiver was
// found not blocked. Releases the shared control page.
Result finishLatency(const std::string& variant, Received& r, Control* c, bool idle) {
    Result out = summarise(variant, "latency", kLatencyBytes, r);
    // Warm-up messages are not in sends, so the share covers the same messages as the latencies.
    if (idle && c->sends > 0) {
        out.notBlockedShare = static_cast<double>(c->notBlockedSends) / static_cast<double>(c->sends);
    }
    munmap(c, kPageSize);
    return out;
}

// ---- the rings through vxl_ ---------------------------------------------------------

struct BenchChannel {
    std::string name;
    std::string path;
    explicit BenchChannel(const std::string& variant) {
        // The process id keeps the channels of two benchmarks running at once apart.
        name = "bench/transport_" + std::to_string(getpid()) + "_" + variant;
        char p[512];
        vxl_channel_to_path(name.c_str(), p, sizeof p);
        path = p;
        // Removes a file left behind under the same name by an earlier process with this id, so
        // the writer starts with a new one.
        unlink(path.c_str());
    }
    ~BenchChannel() { unlink(path.c_str()); }
};

// The ring header's waiter count, read through a mapping of our own.
class WaiterPeek {
public:
    // The ring's file must already exist. If it cannot be opened or mapped, map_ stays null and
    // blocked() answers false.
    explicit WaiterPeek(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            void* m = mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, fd, 0);
            map_ = m == MAP_FAILED ? nullptr : m;
            // The mapping remains valid after the descriptor is closed.
            close(fd);
        }
    }
    ~WaiterPeek() {
        if (map_ != nullptr) {
            munmap(map_, kPageSize);
        }
    }
    // A plain memory read without a system call, so asking hardly delays the message about to be
    // sent. The answer is a snapshot for the statistics and orders nothing, hence the relaxed
    // load.
    bool blocked() const {
        return map_ != nullptr &&
               shared(*reinterpret_cast<uint32_t*>(static_cast<char*>(map_) + 24)).load(std::memory_order_relaxed) != 0;
    }

private:
    void* map_ = nullptr;
};

// A paced latency sender around `publish(data, len)`; counts sends made while
// `blocked()` said the receiver was not asleep.
void pacedSender(Control& c, std::size_t samples, const std::function<void(const unsigned char*, std::size_t)>& publish,
                 const std::function<bool()>& blocked) {
    Templates t(kLatencyBytes);
    // The default 50 us timer slack would often wake the sender after the due time.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The first message is due one full period from now.
    int64_t due = nowNs() + kPacingNs;
    for (uint64_t i = 0; i < samples + kWarmup; ++i) {
        // Sleep to just before the message is due, then spin to it, so that on a
        // quiet machine the message goes out at the very time it carries.
        sleepUntilNs(due - kSpinBeforeDueNs);
        // If the due time has already passed the loop body never runs and the message goes out at
        // once.
        while (nowNs() < due) {
            cpuRelax();
        }
        if (i >= kWarmup) {
            ++c.sends;
            // Asked right before the publish, since the publish itself may wake the receiver. The
            // busy variants pass an empty function, and then nothing is counted here.
            if (blocked && !blocked()) {
                ++c.notBlockedSends;
            }
        }
        // The send time is when the message was due: a sender held up (descheduled,
        // or waiting for the hand-off's single page) counts against its variant, as a
        // ring's queue behind a late receiver does.
        publish(t.stamp(i, due), kLatencyBytes);
        // The schedule moves on by a fixed step, not from the current time. If a message is held
        // up by 500 us, the two due 200 and 400 us after it follow immediately and carry about 300
        // and 100 us of delay in their latency.
        due += kPacingNs;
    }
    raise(c.senderDone);
}

Result ringLatency(const std::string& variant, bool idle, std::size_t samples, int cpuS, int cpuR) {
    BenchChannel ch(variant);
    Control* c = newControl();
    Received r;
    runPair(
        cpuS, cpuR,
        [&] {
            // Created in the child, with 256 slots of 256 bytes. The order is fixed: the writer
            // exists, then the reader opens, then the first message goes out.
            vxl_writer_t* w = vxl_writer_create(ch.name.c_str(), 256, 256);
            raise(c->senderReady);
            waitFlag(c->receiverReady);
            // Constructed after the writer, because it maps the file the writer created.
            WaiterPeek peek(ch.path);
            pacedSender(
                *c, samples, [&](const unsigned char* d, std::size_t n) { vxl_writer_publish(w, d, n); },
                idle ? std::function<bool()>([&] { return peek.blocked(); }) : std::function<bool()>());
            vxl_writer_destroy(w);
        },
        [&] {
            waitFlag(c->senderReady);
            vxl_reader_t* rd = vxl_reader_open(ch.name.c_str());
            raise(c->receiverReady);
            unsigned char buf[256];
            // The loops end on the index of the last message, not on a count, so messages lost on
            // the way do not keep them running. With 20,000 samples this is 20,199.
            const uint64_t last = samples + kWarmup - 1;
            // Four times the nominal duration plus 10 seconds, in case the last message never
            // arrives. For 20,000 samples that is 4 x 4.04 + 10 = 26.16 seconds.
            const int64_t giveUp = nowNs() + int64_t(samples + kWarmup) * kPacingNs * 4 + 10'000'000'000;
            while (!(r.delivered > 0 && r.lastIndex >= last) && nowNs() < giveUp) {
                std::size_t len = 0;
                // The idle variant may sleep inside the ring's own wait call, while the busy one
                // polls. Any nonzero result just leads to another look at the clock and a new
                // attempt.
                const int rc = idle ? vxl_reader_recv_wait(rd, buf, sizeof buf, &len, 100'000)
                                    : vxl_reader_recv(rd, buf, sizeof buf, &len);
                if (rc == 0) {
                    r.take(buf, len, true);
                }
            }
            vxl_reader_close(rd);
        });
    return finishLatency(variant, r, c, idle);
}

// ---- the futex hand-off on a shared page (no ring) ---------------------------------

Result futexLatency(const std::string& variant, bool idle, std::size_t samples, int cpuS, int cpuR) {
    Control* c = newControl();
    Received r;
    runPair(
        cpuS, cpuR,
        [&] {
            raise(c->senderReady);
            waitFlag(c->receiverReady);
            pacedSender(
                *c, samples,
                [&](const unsigned char* d, std::size_t n) {
                    // One page holds one message: wait until the receiver has taken the
                    // previous one (a late receiver would otherwise lose it, and with it
                    // exactly the slow samples). Then the rings' protocol without the
                    // ring: payload, bump, wake if anyone sleeps.
                    while (shared(c->consumed).load(std::memory_order_acquire) !=
                           shared(c->pageSeq).load(std::memory_order_relaxed)) {
                        cpuRelax();
                    }
                    // The payload has to be complete before the bump, which is what tells the
                    // receiver to read it.
                    std::memcpy(c->pagePayload, d, n);
                    // Sequential consistency matters here. The sender bumps pageSeq and then reads
                    // pageWaiters; the receiver raises pageWaiters and then reads pageSeq. At
                    // least one of them must see the other's write. With weaker ordering both
                    // could miss it, and the receiver would sleep through a message until its time
                    // slice ends.
                    shared(c->pageSeq).fetch_add(1, std::memory_order_seq_cst);
                    if (shared(c->pageWaiters).load(std::memory_order_seq_cst) != 0) {
                        futexCall(&c->pageSeq, FUTEX_WAKE, INT_MAX, nullptr);
                    }
                },
                idle ? std::function<bool()>([&] { return shared(c->pageWaiters).load() != 0; })
                     : std::function<bool()>());
        },
        [&] {
            waitFlag(c->senderReady);
            raise(c->receiverReady);
            // Matches the initial pageSeq, so the bump to 1 is recognised as the first message.
            uint32_t seen = 0;
            unsigned char buf[kLatencyBytes];
            const uint64_t last = samples + kWarmup - 1;
            const int64_t giveUp = nowNs() + int64_t(samples + kWarmup) * kPacingNs * 4 + 10'000'000'000;
            // Sleeps last at most 100 ms, so the loop gets back to the giveUp check even if no
            // wake-up comes.
            const timespec slice{0, 100'000'000};
            while (!(r.delivered > 0 && r.lastIndex >= last) && nowNs() < giveUp) {
                const uint32_t now = shared(c->pageSeq).load(std::memory_order_acquire);
                if (now != seen) {
                    seen = now;
                    std::memcpy(buf, c->pagePayload, sizeof buf);
                    // Stored only after the copy: from here on the sender may overwrite the page.
                    // The release order keeps the copy ahead of it.
                    shared(c->consumed).store(now, std::memory_order_release);
                    r.take(buf, sizeof buf, true);
                    // Looks for the next message before considering sleep.
                    continue;
                }
                if (idle) {
                    // Announced before pageSeq is read again; the other way round, a sender could
                    // bump in between and see no one to wake.
                    shared(c->pageWaiters).fetch_add(1, std::memory_order_seq_cst);
                    const uint32_t expect = shared(c->pageSeq).load(std::memory_order_seq_cst);
                    if (expect == seen) {
                        // The kernel compares pageSeq with expect once more before sleeping, so a
                        // bump after the load above makes the call return at once.
                        futexCall(&c->pageSeq, FUTEX_WAIT, expect, &slice);
                    }
                    shared(c->pageWaiters).fetch_sub(1, std::memory_order_seq_cst);
                }
            }
        });
    return finishLatency(variant, r, c, idle);
}

// ---- SOCK_SEQPACKET ----------------------------------------------------------------

Result socketLatency(const std::string& variant, bool blocking, std::size_t samples, int cpuS, int cpuR) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        std::perror("socketpair");
        return named(variant, "latency", kLatencyBytes);
    }
    Control* c = newControl();
    Received r;
    runPair(
        cpuS, cpuR,
        [&] {
            // Each process closes the end it does not use. Were the receiver to keep the sending
            // end open as well, it would never be told that the sender has finished.
            close(fds[1]);
            pacedSender(
                *c, samples, [&](const unsigned char* d, std::size_t n) { send(fds[0], d, n, 0); },
                std::function<bool()>());
            close(fds[0]);
        },
        [&] {
            close(fds[0]);
            unsigned char buf[256];
            const uint64_t last = samples + kWarmup - 1;
            while (!(r.delivered > 0 && r.lastIndex >= last)) {
                // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message.
                // The nonblocking variant spins on EAGAIN and makes a system call on every turn.
                const ssize_t n = recv(fds[1], buf, sizeof buf, blocking ? 0 : MSG_DONTWAIT);
                if (n > 0) {
                    r.take(buf, static_cast<std::size_t>(n), true);
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
            close(fds[1]);
        });
    // A socket has no waiter count to look at, so no not-blocked share is reported, even for the
    // blocking variant.
    return finishLatency(variant, r, c, false);
}

// ---- Transport -------------------------------------------------------------------

#ifdef TRANSPORT_BENCH_HAS_TRANSPORT
Result transportLatency(const std::string& variant, int spinTimeoutMs, std::size_t samples, int cpuS, int cpuR) {
    BenchChannel ch(variant);
    Control* c = newControl();
    Received r;
    runPair(
        cpuS, cpuR,
        [&] {
            // Each process creates its own Transport after the fork, and the receiver need not
            // wait for the sender here.
            nimbat::Transport t = nimbat::Transport::create("bench-sender");
            waitFlag(c->receiverReady);
            std::optional<WaiterPeek> peek;
            pacedSender(
                *c, samples,
                [&](const unsigned char* d, std::size_t n) {
                    t.publishRaw(ch.name, d, static_cast<int>(n));
                    // The peek is set up once, after the first publish. Until then blocked()
                    // answers false, but that lies within the warm-up and does not enter the
                    // share.
                    if (!peek) {
                        peek.emplace(ch.path);
                    }
                },
                spinTimeoutMs > 0 ? std::function<bool()>([&] { return peek && peek->blocked(); })
                                  : std::function<bool()>());
        },
        [&] {
            nimbat::Transport t = nimbat::Transport::create("bench-receiver");
            t.subscribeRaw(ch.name, [&](const void* d, int n) {
                // Timing and checking are done inside the callback, and the data pointer is not
                // kept beyond it.
                r.take(static_cast<const unsigned char*>(d), static_cast<std::size_t>(n), true);
            });
            raise(c->receiverReady);
            const uint64_t last = samples + kWarmup - 1;
            const int64_t giveUp = nowNs() + int64_t(samples + kWarmup) * kPacingNs * 4 + 10'000'000'000;
            while (!(r.delivered > 0 && r.lastIndex >= last) && nowNs() < giveUp) {
                // A timeout of 0 makes this a polling loop, and transportLatency then treats the
                // variant as busy.
                t.spinOnce(spinTimeoutMs);
            }
        });
    return finishLatency(variant, r, c, spinTimeoutMs > 0);
}
#endif

// ---- throughput --------------------------------------------------------------------

Result ringThroughput(const std::string& variant, std::size_t bytes, uint64_t count, bool lossless, int cpuS,
                      int cpuR) {
    BenchChannel ch(variant);
    Control* c = newControl();
    Received r;
    // Large messages get fewer slots to limit memory: 1,024 slots of 64 bytes hold 64 KiB of
    // payload, 64 slots of 64 KiB hold 4 MiB.
    const uint32_t slots = bytes <= 1024 ? 1024 : 64;
    runPair(
        cpuS, cpuR,
        [&] {
            vxl_writer_t* w = vxl_writer_create(ch.name.c_str(), slots, static_cast<uint32_t>(bytes));
            Templates t(bytes);
            raise(c->senderReady);
            waitFlag(c->receiverReady);
            for (uint64_t i = 0; i < count; ++i) {
                if (lossless) {
                    // With 1,024 slots, message 1,023 waits until the receiver has taken at least
                    // one. The subtraction cannot wrap, because consumed never exceeds the number
                    // published.
                    while (i - shared(c->consumed).load(std::memory_order_acquire) >= slots - 1) {
                        cpuRelax();
                    }
                }
                // A send time of 0 will do, since throughput receivers record no latency.
                vxl_writer_publish(w, t.stamp(i, 0), bytes);
            }
            raise(c->senderDone);
            vxl_writer_destroy(w);
        },
        [&] {
            waitFlag(c->senderReady);
            vxl_reader_t* rd = vxl_reader_open(ch.name.c_str());
            raise(c->receiverReady);
            std::vector<unsigned char> buf(bytes);
            int64_t quietSince = 0;
            while (r.delivered == 0 || r.lastIndex < count - 1) {
                std::size_t len = 0;
                if (vxl_reader_recv_wait(rd, buf.data(), buf.size(), &len, 10'000) == 0) {
                    r.take(buf.data(), len, false);
                    // As nothing is lost in a lossless run, the number received equals the number
                    // of messages the sender may count as gone from the ring.
                    shared(c->consumed).store(r.delivered, std::memory_order_release);
                    quietSince = 0;
                } else if (shared(c->senderDone).load(std::memory_order_acquire) != 0) {
                    // Unthrottled: the last message may have been overwritten. Stop
                    // once the ring has been quiet for a while after the sender ended.
                    if (quietSince == 0) {
                        quietSince = nowNs();
                    } else if (nowNs() - quietSince > 100'000'000) {
                        break;
                    }
                }
            }
            vxl_reader_close(rd);
        });
    Result out = summarise(variant, "throughput", bytes, r);
    if (!lossless) {
        // 750,000 of 1,000,000 messages received gives 0.75, printed as 75.0%.
        out.deliveredShare = static_cast<double>(r.delivered) / static_cast<double>(count);
    }
    munmap(c, kPageSize);
    return out;
}

Result socketThroughput(const std::string& variant, std::size_t bytes, uint64_t count, int cpuS, int cpuR) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        std::perror("socketpair");
        return named(variant, "throughput", bytes);
    }
    Control* c = newControl();
    Received r;
    runPair(
        cpuS, cpuR,
        [&] {
            close(fds[1]);
            Templates t(bytes);
            for (uint64_t i = 0; i < count; ++i) {
                // A blocking send waits while the socket's buffer is full, so this variant needs
                // no side counter. If it fails, closing the socket ends the receiver's loop too.
                if (send(fds[0], t.stamp(i, 0), bytes, 0) < 0) {
                    break;
                }
            }
            close(fds[0]);
        },
        [&] {
            close(fds[0]);
            std::vector<unsigned char> buf(bytes);
            while (r.delivered < count) {
                const ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
                // Zero means the sender has closed its end, and a negative value is an error. Both
                // end the run with what has arrived.
                if (n <= 0) {
                    break;
                }
                r.take(buf.data(), static_cast<std::size_t>(n), false);
            }
            close(fds[1]);
        });
    Result out = summarise(variant, "throughput", bytes, r);
    munmap(c, kPageSize);
    return out;
}

// ---- no system call per publish ----------------------------------------------------

// A child creates a ring, then traps every system call and publishes: it survives only
// if publishing makes none while no reader waits.
bool publishMakesNoSyscall(uint64_t publishes) {
    BenchChannel ch("seccomp");
    // Created before the fork, as setting up a ring takes system calls. The child publishes
    // through the mapping it inherits.
    vxl_writer_t* w = vxl_writer_create(ch.name.c_str(), 64, 64);
    if (w == nullptr) {
        return false;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        // Built before the trap is armed, because allocating memory may enter the kernel.
        Templates t(64);
        if (!corvin::test::trapEverySyscall()) {
            // A nonzero status makes the result false when the trap cannot be set up, so a run
            // without it does not count as a pass.
            _exit(3);
        }
        for (uint64_t i = 0; i < publishes; ++i) {
            vxl_writer_publish(w, t.stamp(i, 0), 64);
        }
        // Called directly, so that no exit handler or stdio flush makes a system call of its own
        // first.
        syscall(SYS_exit_group, 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    vxl_writer_destroy(w);
    // A child killed by a signal fails WIFEXITED, so true requires that the loop ran to its end.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- reporting ---------------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void printResult(int round, const Result& r) {
    if (r.kind == "latency") {
        std::printf("  %-26s %7zu B  p50 %8.2f  p99 %8.2f  p99.9 %8.2f  max %9.2f us", r.variant.c_str(), r.bytes,
                    r.p50, r.p99, r.p999, r.max);
    } else {
        std::printf("  %-26s %7zu B  %12.0f msg/s  %9.1f MB/s", r.variant.c_str(), r.bytes, r.msgPerS, r.mbPerS);
    }
    if (r.notBlockedShare) {
        std::printf("  not-blocked %.1f%%", *r.notBlockedShare * 100);
    }
    if (r.deliveredShare) {
        std::printf("  delivered %.1f%%", *r.deliveredShare * 100);
    }
    if (!r.ordered || !r.intact) {
        std::printf("  ORDER/CHECKSUM FAILURE");
    }
    std::printf("\n");
    // Both kinds share one set of fields. A throughput line has zero latencies, and a latency
    // line's rate merely reflects the pacing, about 5,000 msg/s.
    std::printf(
        "JSON {\"type\":\"%s\",\"round\":%d,\"variant\":\"%s\",\"bytes\":%zu,\"p50_us\":%.3f,\"p99_us\":%.3f,"
        "\"p999_us\":%.3f,\"max_us\":%.3f,\"msg_per_s\":%.0f,\"mb_per_s\":%.2f,\"delivered\":%llu,\"ordered\":%s,"
        "\"intact\":%s",
        r.kind.c_str(), round, r.variant.c_str(), r.bytes, r.p50, r.p99, r.p999, r.max, r.msgPerS, r.mbPerS,
        static_cast<unsigned long long>(r.delivered), r.ordered ? "true" : "false", r.intact ? "true" : "false");
    // Optional keys are appended before the closing brace and left out when not measured, so a
    // reader of the JSON must not expect them on every line.
    if (r.notBlockedShare) {
        std::printf(",\"not_blocked_share\":%.4f", *r.notBlockedShare);
    }
    if (r.deliveredShare) {
        std::printf(",\"delivered_share\":%.4f", *r.deliveredShare);
    }
    std::printf("}\n");
}

// A kernel without the call fails with ENOSYS instead, so errno tells the two cases apart and
// nothing is waited on.
bool futexWaitvPresent() {
    // A zero-length wait list is refused with EINVAL where the call exists.
    return syscall(449, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC) < 0 && errno == EINVAL;
}

void printMachine(int cpuS, int cpuR) {
    utsname u{};
    uname(&u);
    struct statvfs shm {};
    // Total size in blocks times the block size, divided by 2^30. If the file system cannot be
    // queried, 0 is printed.
    const double shmGiB = statvfs("/dev/shm", &shm) == 0
                              ? static_cast<double>(shm.f_blocks) * static_cast<double>(shm.f_frsize) / 1073741824.0
                              : 0;
    const bool waitv = futexWaitvPresent();
    std::printf("kernel %s %s, sender CPU %d, receiver CPU %d, %ld CPUs online, /dev/shm %.1f GiB, futex_waitv %s\n",
                u.release, u.machine, cpuS, cpuR, sysconf(_SC_NPROCESSORS_ONLN), shmGiB, waitv ? "present" : "absent");
    std::printf(
        "JSON {\"type\":\"machine\",\"kernel\":\"%s\",\"arch\":\"%s\",\"sender_cpu\":%d,\"receiver_cpu\":%d,"
        "\"cpus_online\":%ld,\"dev_shm_gib\":%.2f,\"futex_waitv\":%s}\n",
        u.release, u.machine, cpuS, cpuR, sysconf(_SC_NPROCESSORS_ONLN), shmGiB, waitv ? "true" : "false");
}

struct Options {
    int rounds = 3;
    std::size_t samples = 20'000;
    uint64_t small = 1'000'000;
    uint64_t large = 20'000;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and the lower bound turns that into 1.
            // An option without its value falls through to the usage message.
            o.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--samples" && i + 1 < argc) {
            o.samples = static_cast<std::size_t>(std::max(100, std::atoi(argv[++i])));
        } else if (a == "--quick") {
            // Overwrites what came before it, while later options win: "--quick --rounds 3" runs
            // three short rounds, "--rounds 3 --quick" runs one.
            o.rounds = 1;
            o.samples = 2'000;
            o.small = 100'000;
            o.large = 2'000;
        } else {
            std::fprintf(stderr, "usage: transport_bench [--rounds R] [--samples N] [--quick]\n");
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Read before any variant runs, because runPair narrows this process's own mask to one CPU.
    const std::vector<int> cpus = allowedCpus();
    // Takes the two highest CPUs: from 0 to 3 the sender gets 3 and the receiver 2. With fewer
    // than two, -1 turns pinning off.
    const int cpuS = cpus.size() >= 2 ? cpus[cpus.size() - 1] : -1;
    const int cpuR = cpus.size() >= 2 ? cpus[cpus.size() - 2] : -1;
    printMachine(cpuS, cpuR);
    if (cpuS < 0) {
        std::printf("warning: fewer than two CPUs available, running unpinned\n");
    }
    std::printf("latency: %zu samples of %zu B every %lld us per variant and round; %d rounds\n", o.samples,
                kLatencyBytes, static_cast<long long>(kPacingNs / 1000), o.rounds);

    std::map<std::string, std::vector<double>> ratios;
    std::map<std::string, std::vector<Result>> all;
    for (int round = 1; round <= o.rounds; ++round) {
        std::printf("round %d\n", round);
        std::vector<Result> results;
        // The latency variants take turns at going first, so that no variant always
        // meets the machine right after a throughput run.
        std::vector<std::function<Result()>> latency = {
            [&] { return ringLatency("ring_idle_recv_wait", true, o.samples, cpuS, cpuR); },
            [&] { return futexLatency("futex_idle_handoff", true, o.samples, cpuS, cpuR); },
            [&] { return ringLatency("ring_busy_recv", false, o.samples, cpuS, cpuR); },
            [&] { return futexLatency("futex_busy_poll", false, o.samples, cpuS, cpuR); },
#ifdef TRANSPORT_BENCH_HAS_TRANSPORT
            [&] { return transportLatency("transport_spinOnce_50", 50, o.samples, cpuS, cpuR); },
            [&] { return transportLatency("transport_spinOnce_0", 0, o.samples, cpuS, cpuR); },
#endif
            [&] { return socketLatency("socket_blocking", true, o.samples, cpuS, cpuR); },
            [&] { return socketLatency("socket_nonblocking_loop", false, o.samples, cpuS, cpuR); },
        };
        std::rotate(latency.begin(), latency.begin() + static_cast<long>((round - 1) % latency.size()), latency.end());
        // Running even rounds backwards also swaps which of two neighbouring variants comes first.
        if (round % 2 == 0) {
            std::reverse(latency.begin(), latency.end());
        }
        for (auto& run : latency) {
            results.push_back(run());
        }
        results.push_back(ringThroughput("ring_lossless_64B", 64, o.small, true, cpuS, cpuR));
        results.push_back(socketThroughput("socket_64B", 64, o.small, cpuS, cpuR));
        results.push_back(ringThroughput("ring_unthrottled_64B", 64, o.small, false, cpuS, cpuR));
        results.push_back(ringThroughput("ring_lossless_64KiB", 65536, o.large, true, cpuS, cpuR));
        results.push_back(socketThroughput("socket_64KiB", 65536, o.large, cpuS, cpuR));
        results.push_back(ringThroughput("ring_unthrottled_64KiB", 65536, o.large, false, cpuS, cpuR));

        std::map<std::string, Result> by;
        for (const auto& r : results) {
            printResult(round, r);
            by[r.variant] = r;
            all[r.variant].push_back(r);
        }
        auto ratio = [&](const std::string& name, double a, double b) {
            // A missing or zero baseline yields 0 instead of a division by zero. For latencies a
            // smaller ratio is better, for msg/s a larger one.
            const double v = b > 0 ? a / b : 0;
            ratios[name].push_back(v);
            std::printf("  ratio %-40s %.3f\n", name.c_str(), v);
            std::printf("JSON {\"type\":\"ratio\",\"round\":%d,\"name\":\"%s\",\"value\":%.4f}\n", round, name.c_str(),
                        v);
        };
        ratio("ring/futex p50 (idle)", by["ring_idle_recv_wait"].p50, by["futex_idle_handoff"].p50);
        ratio("ring/futex p99 (idle)", by["ring_idle_recv_wait"].p99, by["futex_idle_handoff"].p99);
        ratio("ring/busy-poll p50 (busy)", by["ring_busy_recv"].p50, by["futex_busy_poll"].p50);
        ratio("ring/socket p50 (busy latency)", by["ring_busy_recv"].p50, by["socket_nonblocking_loop"].p50);
        ratio("ring/socket msg/s (64 B lossless)", by["ring_lossless_64B"].msgPerS, by["socket_64B"].msgPerS);
    }

    // Run once, after the rounds, so it does not disturb the timed variants.
    const bool noSyscall = publishMakesNoSyscall(100'000);
    std::printf("medians over %d rounds\n", o.rounds);
    for (const auto& [name, values] : ratios) {
        std::printf("  ratio %-40s %.3f\n", name.c_str(), median(values));
        std::printf("JSON {\"type\":\"ratio_median\",\"name\":\"%s\",\"value\":%.4f}\n", name.c_str(), median(values));
    }
    // A single disordered or damaged message in any variant and round makes this goal fail.
    bool allIntact = true;
    for (const auto& [name, results] : all) {
        for (const auto& r : results) {
            allIntact = allIntact && r.ordered && r.intact;
        }
    }
    auto goal = [](const std::string& text, bool met, double value) {
        std::printf("goal %-62s %s (%.3f)\n", text.c_str(), met ? "met" : "NOT met", value);
        std::printf("JSON {\"type\":\"goal\",\"goal\":\"%s\",\"met\":%s,\"value\":%.4f}\n", text.c_str(),
                    met ? "true" : "false", value);
    };
    // Goals are judged on medians, so one noisy round does not decide: 1.10, 1.15 and 1.90 give
    // 1.15, which meets a limit of 1.2.
    const double p50 = median(ratios["ring/futex p50 (idle)"]);
    const double p99 = median(ratios["ring/futex p99 (idle)"]);
    const double tput = median(ratios["ring/socket msg/s (64 B lossless)"]);
    const double busy = median(ratios["ring/busy-poll p50 (busy)"]);
    goal("idle p50 <= 1.2 x futex hand-off", p50 <= 1.2, p50);
    goal("idle p99 <= 1.5 x futex hand-off", p99 <= 1.5, p99);
    goal("64 B lossless throughput >= 3 x socket", tput >= 3.0, tput);
    goal("busy-path p50 <= 2 x busy-poll baseline", busy <= 2.0, busy);
    goal("no system call per publish while no reader waits (seccomp trap)", noSyscall, noSyscall ? 1 : 0);
    goal("every receiver saw its messages in order and intact", allIntact, allIntact ? 1 : 0);
#ifndef TRANSPORT_BENCH_HAS_TRANSPORT
    std::printf("note: Transport variants (spinOnce(50), spinOnce(0)) not built\n");
#endif
    // Unmet goals do not change the exit status, so a script has to read the goal lines.
    return 0;
}
