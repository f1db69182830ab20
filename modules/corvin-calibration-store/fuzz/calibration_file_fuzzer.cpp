// Any bytes as the calibration file: every operation ends in a result or an
// exception, never in a crash; a store that succeeds leaves a file that reads
// back the pair it stored.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "corvin/calibration_store/calibration_store.hpp"
#include "corvin/foundation/logging.hpp"

namespace {

using corvin::calibration_store::CalibrationStore;
using corvin::calibration_store::CalibrationType;

// One scratch directory per fuzzing process, removed at exit. In memory, where
// the store's flush to disk costs nothing, so that the fuzzer runs fast.
struct ScratchDirectory {
    ScratchDirectory() {
        path = "/dev/shm/calibration-fuzz-" + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) {
            std::abort();
        }
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

template <typename Operation>
void expectResultOrException(Operation operation) {
    try {
        operation();
    } catch (const std::exception&) {
        // A clear error is an acceptable answer to a bad file.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchDirectory directory;
    static const CalibrationStore store(directory.path + "/tovrel.calibration.yml");
    logging::set_threshold(100);  // getReadings logs every white value it finds

    std::ofstream(store.path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    expectResultOrException([&] { store.hasReadings(CalibrationType::IR, "default_port0"); });
    expectResultOrException([&] { store.getReadings(CalibrationType::IR, "default"); });
    expectResultOrException([&] { store.getReadings(CalibrationType::Cam, "default_port0"); });
    expectResultOrException([&] { store.getSetNames(CalibrationType::IR); });

    bool stored = false;
    expectResultOrException([&] {
        store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
        stored = true;
    });
    if (stored) {
        // Not guarded: a file the store wrote itself must read back without error.
        const std::vector<float> readings = store.getReadings(CalibrationType::IR, "default_port0");
        if (readings != std::vector<float>{100.0F, 900.0F} ||
            !store.hasReadings(CalibrationType::IR, "default_port0")) {
            std::abort();
        }
    }
    return 0;
}
