// A store that dies or fails half-way: the calibration file must stay exactly as
// it was. Each case stores from a child process whose file-size limit is below
// the new document, so the write stops in its middle.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "corvin/calibration_store/calibration_store.hpp"
#include "scratch_directory.hpp"

namespace {

using corvin::calibration_store::CalibrationStore;
using corvin::calibration_store::CalibrationType;
using ::testing::ElementsAre;

constexpr const char* kFile = "tovrel.calibration.yml";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ChildResult {
    int status = 0;
    std::string message;  // what the child's store threw, if anything
};

// Stores white 100 / black 900 into `set` from a child process that first runs
// `prepare` (which sets the child's limits or identity).
template <typename Prepare>
ChildResult storeFromChild(const std::string& set, Prepare prepare) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        prepare();
        std::string message = "stored";
        try {
            CalibrationStore::instance().storeReading(900.0F, 100.0F, CalibrationType::IR, set);
        } catch (const std::exception& error) {
            message = error.what();
        }
        [[maybe_unused]] const auto written = ::write(pipeEnds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    ChildResult result;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        result.message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    ::waitpid(child, &result.status, 0);
    return result;
}

// The child is limited to `fileSizeLimit` bytes per file; with `ignoreSizeSignal`
// the write fails with EFBIG instead of the child being killed by SIGXFSZ.
ChildResult storeFromLimitedChild(const std::string& set, rlim_t fileSizeLimit, bool ignoreSizeSignal) {
    return storeFromChild(set, [=] {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (ignoreSizeSignal) {
            ::signal(SIGXFSZ, SIG_IGN);
        }
        const rlimit size{fileSizeLimit, fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &size);
    });
}

// The child runs as a user without root's right to write any file: when the test
// runs as root, the scratch directory and the file are handed to "nobody" and the
// child becomes that user.
ChildResult storeFromUnprivilegedChild(const std::string& set) {
    return storeFromChild(set, [] {
        if (::geteuid() != 0) {
            return;
        }
        constexpr uid_t kNobody = 65534;
        if (::chown(".", kNobody, kNobody) != 0 || ::chown(kFile, kNobody, kNobody) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
    });
}

class CrashSafetyTest : public ::testing::Test {
protected:
    // Six sets, as a robot with six line sensors stores them, and a camera section.
    void SetUp() override {
        for (int port = 0; port < 6; ++port) {
            store.storeReading(static_cast<float>(1000 - port), static_cast<float>(port + 1), CalibrationType::IR,
                               "default_port" + std::to_string(port));
        }
        store.storeReading(200.0F, 10.0F, CalibrationType::Cam, "red");
        before = readFile(kFile);
    }

    corvin::testing::ScratchDirectory directory;
    CalibrationStore& store = CalibrationStore::instance();
    std::string before;
};

TEST_F(CrashSafetyTest, AStoreKilledMidWriteLeavesTheOldFileAndNoTemporaryFile) {
    // The new document is at least as long as the old one; half of it is cut off.
    const auto limit = static_cast<rlim_t>(before.size() / 2);
    const ChildResult result = storeFromLimitedChild("default_port0", limit, false);

    ASSERT_TRUE(WIFSIGNALED(result.status)) << "child ended with status " << result.status << ": " << result.message;
    EXPECT_EQ(WTERMSIG(result.status), SIGXFSZ);
    EXPECT_EQ(readFile(kFile), before);
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(1.0F, 1000.0F));
    EXPECT_EQ(store.getSetNames(CalibrationType::IR).size(), 6U);
}

TEST_F(CrashSafetyTest, AFailedWriteIsReportedAndLeavesTheOldFile) {
    const ChildResult result = storeFromLimitedChild("default_port5", 64, true);

    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(result.message, "CalibrationStore: cannot write ./tovrel.calibration.yml: File too large");
    EXPECT_EQ(readFile(kFile), before);
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

TEST_F(CrashSafetyTest, AStoreWithinTheLimitSucceedsInTheSameChild) {
    const ChildResult result = storeFromLimitedChild("default_port5", 1 << 20, true);
    EXPECT_EQ(result.message, "stored");
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port5"), ElementsAre(100.0F, 900.0F));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port4"), ElementsAre(5.0F, 996.0F));
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

// A file its owner made read-only is not replaced, as it could not be opened for
// writing: the store says so and the file stays as it was.
TEST_F(CrashSafetyTest, AReadOnlyFileIsReportedAndLeftAsItWas) {
    ASSERT_EQ(::chmod(kFile, 0444), 0);
    const ChildResult result = storeFromUnprivilegedChild("default_port5");

    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << "status " << result.status;
    EXPECT_EQ(result.message, "CalibrationStore: cannot write ./tovrel.calibration.yml: Permission denied");
    EXPECT_EQ(readFile(kFile), before);
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

}  // namespace
