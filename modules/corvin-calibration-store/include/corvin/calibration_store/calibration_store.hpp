#pragma once
// Named threshold pairs (white, black) kept in the calibration file, so that a
// robot program can reuse a calibration in a later run.
//
// The file is YAML: "root" -> section (one per CalibrationType) -> set name ->
// {"white_tresh", "black_tresh"}. Nothing is cached: every call reads the file
// anew and every store rewrites it whole. Keys and sections the store does not
// know survive a store; comments and formatting do not. A section written in the
// old flat form (the pair directly under the section) reads as the set "default";
// the next store into it writes it in the new form.
//
// A store never leaves a half-written file: the new document goes to a temporary
// file beside the target, is flushed to disk and renamed over it (through a
// symbolic link to the link's target; the file keeps its mode). A file that does
// not parse is never overwritten. Stores within one process are serialised;
// across processes the last writer wins.
//
// Numbers are read and written with a decimal point and no digit grouping,
// whatever the program's global C++ locale.
//
// Errors: the file-system and YAML libraries' exceptions pass through (a file
// that cannot be read or parsed, a value that is not a number); a store that
// cannot write throws std::runtime_error
// "CalibrationStore: cannot write <path>: <reason>". A missing file, "root",
// section or set reads as "not stored", never as an error; so does a pair with a
// value that is not finite.

#include <string>
#include <vector>

namespace corvin::calibration_store {

enum class CalibrationType : int {
    IR = 0,
    Cam = 1,
};

// "ir-calibration", "cam-calibration"; any other value "unknown-calibration".
std::string calibrationTypeName(CalibrationType type);

class CalibrationStore {
public:
    static constexpr const char* kDefaultPath = "./tovrel.calibration.yml";

    // The process-wide store on kDefaultPath, which is relative: it names a file in
    // the working directory at the time of each call.
    static CalibrationStore& instance();

    explicit CalibrationStore(std::string filePath = kDefaultPath);

    const std::string& path() const { return filePath; }

    // Follows links; throws std::filesystem::filesystem_error for a status error other than absence.
    bool doesFileExist() const;
    // Both values present and neither of them a number that is not finite.
    bool hasReadings(CalibrationType type, const std::string& name) const;
    // Always {white, black}: {0, 0} when the set is not stored. Logs the white
    // value's text at level 2 when the set exists.
    std::vector<float> getReadings(CalibrationType type, const std::string& name) const;
    // The sets of a section in file order (entries whose value is a map).
    std::vector<std::string> getSetNames(CalibrationType type) const;
    // Stores the pair under the set, creating the file, "root", the section and the
    // set as needed. Note the order: black first.
    void storeReading(float black, float white, CalibrationType type, const std::string& name) const;

private:
    std::string filePath;
};

}  // namespace corvin::calibration_store
