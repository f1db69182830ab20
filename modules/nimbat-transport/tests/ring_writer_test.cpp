// The ring file as the writer lays it out, and what the writer refuses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nimbat/vxl_ring.h"
#include "ring_test_support.hpp"

namespace {

using nimbat::test::TestChannel;

// The file's bytes, read back through the file system rather than any mapping.
std::vector<unsigned char> fileBytes(const std::string& path) {
    // A failed open and a short read both give an empty vector, so the size check in
    // LaysOutHeaderAndSlots also catches a file that could not be read.
    std::vector<unsigned char> bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return bytes;
    }
    struct stat st {};
    fstat(fd, &st);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        bytes.clear();
    }
    close(fd);
    return bytes;
}

// Copies the value out with memcpy because an offset into a byte vector promises no alignment for
// T. The caller must keep offset + sizeof(T) within bytes.
template <class T>
T field(const std::vector<unsigned char>& bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// capacity is the size the function is told, not the size of the 600-byte buffer behind it. path
// is null in the cases that expect -1, where the output is not compared.
struct PathCase {
    const char* name;
    const char* channel;
    std::size_t capacity;
    int result;
    const char* path;
};

// The prefix "/dev/shm/nimbat_ring_" takes 21 bytes, which sets the limits in the table: 21 + 10
// characters + NUL is exactly 32. A slash counts as three, so "abcdefg/" needs 21 + 7 + 3 + 1 = 32
// and fits, while "abcdefgh/" needs 33 and is refused.
TEST(RingPath, ChannelNamesMapToFilesUnderDevShm) {
    // clang-format off
    const PathCase cases[] = {
        {"slashes become _2F", "cam/detections", 512, 0, "/dev/shm/nimbat_ring_cam_2Fdetections"},
        {"every allowed character", "AZaz09-._/", 512, 0, "/dev/shm/nimbat_ring_AZaz09-.__2F"},
        {"empty name is the prefix", "", 512, 0, "/dev/shm/nimbat_ring_"},
        {"dots stay in the file name", "..", 512, 0, "/dev/shm/nimbat_ring_.."},
        {"no way out of /dev/shm", "../../etc/x", 512, 0, "/dev/shm/nimbat_ring_.._2F.._2Fetc_2Fx"},
        {"a space is refused", "cam detections", 512, -1, nullptr},
        {"a colon is refused", "cam:1", 512, -1, nullptr},
        {"a byte above 127 is refused", "caf\xc3\xa9", 512, -1, nullptr},
        {"a backslash is refused", "a\\b", 512, -1, nullptr},
        {"capacity 31 is refused even for a short name", "a", 31, -1, nullptr},
        {"capacity 32 holds prefix, 10 characters and NUL", "abcdefghij", 32, 0, "/dev/shm/nimbat_ring_abcdefghij"},
        {"no room for the NUL", "abcdefghijk", 32, -1, nullptr},
        {"a slash needs room for three characters and NUL", "abcdefgh/", 32, -1, nullptr},
        {"a slash that just fits", "abcdefg/", 32, 0, "/dev/shm/nimbat_ring_abcdefg_2F"},
    };
    // clang-format on
    for (const auto& c : cases) {
        char out[600];
        // Filling the buffer with a nonzero byte means a leftover zero cannot stand in for a
        // terminator the function did not write.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(vxl_channel_to_path(c.channel, out, c.capacity), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_STREQ(out, c.path) << c.name;
        }
    }
    char out[600];
    EXPECT_EQ(vxl_channel_to_path(nullptr, out, sizeof out), -1);
    EXPECT_EQ(vxl_channel_to_path("a", nullptr, sizeof out), -1);
    // The longest usable name: its path and NUL fill the 512-byte field exactly.
    const std::string longest(512 - 21 - 1, 'n');
    EXPECT_EQ(vxl_channel_to_path(longest.c_str(), out, 512), 0);
    // One more character needs 513 bytes. Opening and creating must both fail then, since a
    // shortened path would name another channel's ring.
    EXPECT_EQ(vxl_reader_open((longest + "n").c_str()), nullptr);
    EXPECT_EQ(vxl_writer_create((longest + "n").c_str(), 4, 64), nullptr);
}

// The expected strides are max_payload plus a 16-byte slot header, rounded up to a multiple of 8:
// 1 + 16 = 17 becomes 24, 8 + 16 stays 24, and 9 + 16 = 25 becomes 32. Slots start at byte 256, so
// 64 slots of 2064 bytes give 256 + 132096 = 132352.
TEST(RingWriter, LaysOutHeaderAndSlots) {
    struct GeometryCase {
        uint32_t slots, maxPayload, stride;
        std::size_t size;
    };
    for (const auto& g : {GeometryCase{64, 2048, 2064, 132352}, GeometryCase{3, 1, 24, 256 + 3 * 24},
                          GeometryCase{1, 8, 24, 280}, GeometryCase{2, 9, 32, 320}}) {
        // Each pass must start without a leftover ring file: recreating a ring does not shrink its
        // file, so the 132352 bytes of the first case would spoil the sizes expected later.
        TestChannel ch("layout");
        vxl_writer_t* w = vxl_writer_create(ch.name(), g.slots, g.maxPayload);
        ASSERT_NE(w, nullptr);
        const auto bytes = fileBytes(ch.path());
        // This has to be an ASSERT, because the reads below index into bytes without a check of
        // their own.
        ASSERT_EQ(bytes.size(), g.size) << g.maxPayload;
        EXPECT_EQ(std::memcmp(bytes.data(), "QDWV", 4), 0);
        EXPECT_EQ(field<uint32_t>(bytes, 4), 3u);
        EXPECT_EQ(field<uint32_t>(bytes, 8), g.slots);
        EXPECT_EQ(field<uint32_t>(bytes, 12), g.stride);
        EXPECT_EQ(field<uint32_t>(bytes, 16), g.maxPayload);
        EXPECT_EQ(field<uint32_t>(bytes, 20), 0u);
        EXPECT_EQ(field<uint32_t>(bytes, 24), 0u);
        EXPECT_EQ(field<uint64_t>(bytes, 32), 0u);
        // Building the string from a bare pointer stops at the first NUL, so this checks the
        // terminator of the stored name as well as its text.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 40)), ch.name());
        vxl_writer_destroy(w);
    }
}

// Sequence numbers start at 1 and message n lands in slot (n - 1) % slots. With two slots, "one"
// goes to slot 0, "two!" to slot 1, and "three" overwrites slot 0, which then holds sequence 3 and
// length 5. A slot keeps its sequence at offset 0, the length at 8 and the payload at 16.
TEST(RingWriter, PublishFillsSlotsInTurn) {
    TestChannel ch("slots");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 2, 16);
    ASSERT_NE(w, nullptr);
    const char* messages[] = {"one", "two!", "three"};
    for (const char* m : messages) {
        ASSERT_EQ(vxl_writer_publish(w, m, std::strlen(m)), 0);
    }
    const auto bytes = fileBytes(ch.path());
    const std::size_t stride = 32;              // 16 + 16, already a multiple of 8
    EXPECT_EQ(field<uint64_t>(bytes, 32), 3u);  // write_seq
    EXPECT_EQ(field<uint32_t>(bytes, 20), 3u);  // notify
    EXPECT_EQ(field<uint64_t>(bytes, 256), 3u);
    EXPECT_EQ(field<uint32_t>(bytes, 256 + 8), 5u);
    EXPECT_EQ(std::memcmp(bytes.data() + 256 + 16, "three", 5), 0);
    EXPECT_EQ(field<uint64_t>(bytes, 256 + stride), 2u);
    EXPECT_EQ(field<uint32_t>(bytes, 256 + stride + 8), 4u);
    EXPECT_EQ(std::memcmp(bytes.data() + 256 + stride + 16, "two!", 4), 0);
    vxl_writer_destroy(w);
}

TEST(RingWriter, RefusesBadArgumentsAndOversizedPayloads) {
    TestChannel ch("refuse");
    EXPECT_EQ(vxl_writer_create(nullptr, 4, 64), nullptr);
    EXPECT_EQ(vxl_writer_create(ch.name(), 0, 64), nullptr);
    EXPECT_EQ(vxl_writer_create(ch.name(), 4, 0), nullptr);
    EXPECT_EQ(vxl_writer_create("bad name", 4, 64), nullptr);
    // The stride of a larger max_payload would not fit its 32-bit field.
    EXPECT_EQ(vxl_writer_create(ch.name(), 1, 0xFFFFFFE9u), nullptr);
    // This payload size passes the stride limit, as 0xFFFFFFE8 + 16 = 0xFFFFFFF8 still fits 32
    // bits, whereas 0xFFFFFFE9 rounds up to 2^32. Here it is the product with the slot count,
    // about 1.8e19 bytes, that exceeds a signed 64-bit file size.
    EXPECT_EQ(vxl_writer_create(ch.name(), 0xFFFFFFFFu, 0xFFFFFFE8u), nullptr);
    EXPECT_EQ(access(ch.path().c_str(), F_OK), -1) << "refused before touching a file";

    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_NE(w, nullptr);
    std::vector<unsigned char> data(65, 7);
    EXPECT_EQ(vxl_writer_publish(w, data.data(), 64), 0);
    // Taken after an accepted publish, so the comparison below covers a header and a slot already
    // in use, counters included.
    const auto before = fileBytes(ch.path());
    EXPECT_EQ(vxl_writer_publish(w, data.data(), 65), -1);
    // A null pointer is refused even with length 0. The empty message accepted further down passes
    // a valid pointer.
    EXPECT_EQ(vxl_writer_publish(w, nullptr, 0), -1);
    EXPECT_EQ(vxl_writer_publish(nullptr, data.data(), 1), -1);
    EXPECT_EQ(fileBytes(ch.path()), before) << "a refused publish changes nothing";
    EXPECT_EQ(vxl_writer_publish(w, data.data(), 0), 0) << "an empty message is a message";
    vxl_writer_destroy(w);
    vxl_writer_destroy(nullptr);
}

TEST(RingWriter, RecreatingResetsTheRingAndNeverShrinksTheFile) {
    TestChannel ch("recreate");
    vxl_writer_t* first = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_NE(first, nullptr);
    // Five publishes into four slots leave a nonzero sequence in every slot, so the zeros expected
    // after recreation can only come from a reset.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vxl_writer_publish(first, "abc", 3), 0);
    }
    vxl_writer_t* same = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_NE(same, nullptr);
    auto bytes = fileBytes(ch.path());
    EXPECT_EQ(field<uint64_t>(bytes, 32), 0u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(field<uint64_t>(bytes, 256 + i * 80), 0u) << "slot " << i;
    }
    vxl_writer_destroy(first);

    vxl_writer_t* larger = vxl_writer_create(ch.name(), 8, 4096);
    ASSERT_NE(larger, nullptr);
    // The file grows from 256 + 4 * 80 = 576 bytes to 256 + 8 * 4112 = 33152, where 4112 is 4096
    // plus the 16-byte slot header.
    EXPECT_EQ(fileBytes(ch.path()).size(), 256u + 8 * 4112);
    // The old writer's geometry is gone: it must not write into the new layout.
    EXPECT_EQ(vxl_writer_publish(same, "abc", 3), -1);
    vxl_writer_destroy(same);

    vxl_writer_t* smaller = vxl_writer_create(ch.name(), 2, 16);
    ASSERT_NE(smaller, nullptr);
    bytes = fileBytes(ch.path());
    EXPECT_EQ(bytes.size(), 256u + 8 * 4112) << "a mapped peer would fault on a shrunk file";
    EXPECT_EQ(field<uint32_t>(bytes, 8), 2u);
    EXPECT_EQ(field<uint32_t>(bytes, 12), 32u);
    // The larger layout would still fit in the unshrunk file, so the file size alone cannot tell
    // this writer that its geometry is out of date.
    EXPECT_EQ(vxl_writer_publish(larger, "abc", 3), -1);
    EXPECT_EQ(vxl_writer_publish(smaller, "abc", 3), 0);
    vxl_writer_destroy(larger);
    vxl_writer_destroy(smaller);
}

TEST(RingWriter, KeepsTheWaiterCountOfAValidRingOnly) {
    TestChannel ch("waiters");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_NE(w, nullptr);
    // The same descriptor writes before and after the ring is recreated. That works only while
    // vxl_writer_create reuses the file in place; with a replaced file these writes would go to
    // the old one.
    const int fd = open(ch.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint32_t sleeping = 2;
    // Offset 24 is the waiter count. Writing 2 there imitates two sleeping readers without
    // starting any.
    ASSERT_EQ(pwrite(fd, &sleeping, 4, 24), 4);
    vxl_writer_t* again = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(field<uint32_t>(fileBytes(ch.path()), 24), 2u) << "readers still asleep are still counted";

    // Not a ring (magic gone): whatever the word held is not a count of anybody.
    const uint64_t foreign = 0;
    // The eight zero bytes wipe the magic and the word after it but leave the 2 at offset 24, so
    // the 0 expected below shows that the writer cleared the count itself.
    ASSERT_EQ(pwrite(fd, &foreign, 8, 0), 8);
    vxl_writer_t* fresh = vxl_writer_create(ch.name(), 4, 64);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(field<uint32_t>(fileBytes(ch.path()), 24), 0u);
    close(fd);
    vxl_writer_destroy(w);
    vxl_writer_destroy(again);
    vxl_writer_destroy(fresh);
}

TEST(RingWriter, OpensOnlyRegularFilesAndFollowsNoLinks) {
    TestChannel target("link_target");
    TestChannel ch("link");
    const int fd = open(target.path().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(symlink(target.path().c_str(), ch.path().c_str()), 0);
    // Had the link been followed, the empty target would have grown to the 576 bytes of a 4 x 64
    // ring, which the size check below would show.
    EXPECT_EQ(vxl_writer_create(ch.name(), 4, 64), nullptr);
    struct stat st {};
    ASSERT_EQ(stat(target.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the link's target is untouched";
    // The name must be freed before each next step, because symlink, mkfifo and mkdir all fail
    // when the path already exists.
    unlink(ch.path().c_str());

    ASSERT_EQ(mkfifo(ch.path().c_str(), 0600), 0);
    EXPECT_EQ(vxl_writer_create(ch.name(), 4, 64), nullptr);
    unlink(ch.path().c_str());

    ASSERT_EQ(mkdir(ch.path().c_str(), 0700), 0);
    EXPECT_EQ(vxl_writer_create(ch.name(), 4, 64), nullptr);
    rmdir(ch.path().c_str());
}

// The descriptors of this process that have `path` open.
std::vector<int> descriptorsOf(const std::string& path) {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    // The listing also yields "." and "..", which are not links. readlink returns -1 for them and
    // the n > 0 test skips them.
    while (const dirent* entry = readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[600];
        // readlink writes no terminator, so the string is built from the returned length.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
            fds.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    return fds;
}

TEST(RingWriter, RingDescriptorsAreClosedOnExec) {
    // A program the robot process starts must not inherit its rings.
    TestChannel ch("cloexec");
    vxl_writer_t* w = vxl_writer_create(ch.name(), 4, 64);
    vxl_reader_t* r = vxl_reader_open(ch.name());
    // The count of two below needs the reader to hold the ring open, and a successful seek
    // establishes that first.
    ASSERT_EQ(vxl_reader_seek_to_latest(r), 0) << "attached";
    const std::vector<int> fds = descriptorsOf(ch.path());
    // Without this count an empty list would let the loop below pass without checking anything.
    EXPECT_EQ(fds.size(), 2u) << "the writer's and the reader's";
    for (const int fd : fds) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    vxl_reader_close(r);
    vxl_writer_destroy(w);
}

}  // namespace
