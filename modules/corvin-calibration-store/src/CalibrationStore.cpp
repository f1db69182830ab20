#include <cmath>
#include <filesystem>
#include <limits>
#include <locale>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "atomic_write.hpp"
#include "corvin/calibration_store/calibration_store.hpp"
#include "corvin/foundation/logging.hpp"

namespace corvin::calibration_store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "/project/modules/corvin-calibration-store/src/CalibrationStore";
constexpr const char* kWhiteKey = "white_tresh";
constexpr const char* kBlackKey = "black_tresh";
constexpr const char* kLegacySetName = "default";

// The YAML library converts numbers through streams in the program's global C++
// locale: under one with a decimal comma and digit grouping it would write 1023 as
// "1.023" (which every other program reads as 1.023) and could not read "12.5".
// Thresholds are converted here as the library converts them, but always in the
// classic locale.
std::string thresholdText(float value) {
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value < 0.0F ? "-.inf" : ".inf";
    }
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(std::numeric_limits<float>::max_digits10);
    text << value;
    return text.str();
}

// False for a node that is no number; ".inf", "-.inf" and ".nan" in the library's spellings.
bool readThreshold(const YAML::Node& node, float& value) {
    if (node.Type() != YAML::NodeType::Scalar) {
        return false;
    }
    const std::string& input = node.Scalar();
    std::istringstream text(input);
    text.imbue(std::locale::classic());
    if ((text >> std::noskipws >> value) && (text >> std::ws).eof()) {
        return true;
    }
    if (YAML::conversion::IsInfinity(input)) {
        value = std::numeric_limits<float>::infinity();
        return true;
    }
    if (YAML::conversion::IsNegativeInfinity(input)) {
        value = -std::numeric_limits<float>::infinity();
        return true;
    }
    if (YAML::conversion::IsNaN(input)) {
        value = std::numeric_limits<float>::quiet_NaN();
        return true;
    }
    return false;
}

// The value of a threshold key; throws the YAML library's error for a missing
// value or one that is no number.
float thresholdValue(const YAML::Node& node) {
    if (!node.IsDefined()) {
        return node.as<float>();
    }
    float value = 0.0F;
    if (!readThreshold(node, value)) {
        throw YAML::TypedBadConversion<float>(node.Mark());
    }
    return value;
}

// A number that is stored but cannot serve as a threshold (".nan", ".inf").
bool isNonFiniteNumber(const YAML::Node& value) {
    float number = 0.0F;
    return readThreshold(value, number) && !std::isfinite(number);
}

// The old flat layout held one pair directly in the section; it becomes the set
// "default". A section with only one of the keys, or with a set named
// "white_tresh", is not in that layout and stays as it is.
void migrateLegacyReadings(YAML::Node section) {
    const YAML::Node& view = section;  // const lookups add nothing to the section
    if (!view.IsMap()) {
        return;
    }
    const YAML::Node white = view[kWhiteKey];
    const YAML::Node black = view[kBlackKey];
    if (!white.IsDefined() || !black.IsDefined() || !white.IsScalar()) {
        return;
    }
    const float whiteValue = thresholdValue(white);
    const float blackValue = thresholdValue(black);
    section.remove(kWhiteKey);
    section.remove(kBlackKey);
    section[kLegacySetName][kWhiteKey] = thresholdText(whiteValue);
    section[kLegacySetName][kBlackKey] = thresholdText(blackValue);
}

std::string documentText(const YAML::Node& document) {
    std::ostringstream text;
    text << document << '\n';
    return text.str();
}

// Whether a document read back from its text is the document that was written:
// the same kinds, scalars, explicit tags and entry order. A node that the
// document reaches twice (an alias) is compared once.
class SameTree {
public:
    bool operator()(const YAML::Node& written, const YAML::Node& reread) {
        if (written.Type() != reread.Type() || explicitTag(written) != explicitTag(reread)) {
            return false;
        }
        switch (written.Type()) {
            case YAML::NodeType::Scalar:
                return written.Scalar() == reread.Scalar();
            case YAML::NodeType::Sequence:
            case YAML::NodeType::Map:
                return comparedBefore(written, reread) || sameEntries(written, reread);
            default:
                return true;
        }
    }

private:
    // Plain, quoted and created scalars carry no tag of their own.
    static std::string explicitTag(const YAML::Node& node) {
        const std::string& tag = node.Tag();
        return tag == "?" || tag == "!" ? std::string() : tag;
    }

    // Collections are told apart by where they start in their texts; the ones the
    // store created have no place and are never reached twice.
    bool comparedBefore(const YAML::Node& written, const YAML::Node& reread) {
        const int writtenAt = written.Mark().pos;
        const int rereadAt = reread.Mark().pos;
        return writtenAt >= 0 && rereadAt >= 0 && !compared_.emplace(writtenAt, rereadAt).second;
    }

    bool sameEntries(const YAML::Node& written, const YAML::Node& reread) {
        if (written.size() != reread.size()) {
            return false;
        }
        auto other = reread.begin();
        for (auto entry = written.begin(); entry != written.end(); ++entry, ++other) {
            const bool same = written.IsMap()
                                  ? (*this)(entry->first, other->first) && (*this)(entry->second, other->second)
                                  : (*this)(*entry, *other);
            if (!same) {
                return false;
            }
        }
        return true;
    }

    std::set<std::pair<int, int>> compared_;
};

// The YAML library reads some documents that it cannot write back: a quoted key
// that starts with the bytes of a byte-order mark, for one, is written without
// its quotes at the start of the text, which then reads as UTF-16. Such a text
// must not replace the file.
bool readsBackAs(const std::string& text, const YAML::Node& document) {
    try {
        return SameTree()(document, YAML::Load(text));
    } catch (const YAML::Exception&) {
        return false;
    }
}

// Stores in this process take turns, so that none of them overwrites another's set.
std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string calibrationTypeName(CalibrationType type) {
    switch (type) {
        case CalibrationType::IR:
            return "ir-calibration";
        case CalibrationType::Cam:
            return "cam-calibration";
    }
    return "unknown-calibration";
}

CalibrationStore& CalibrationStore::instance() {
    static CalibrationStore store;
    return store;
}

CalibrationStore::CalibrationStore(std::string filePath_) : filePath(std::move(filePath_)) {}

bool CalibrationStore::doesFileExist() const {
    return fs::exists(filePath);
}

namespace {

// The section of `type` as the file holds it, in the current layout; nothing when
// the file is absent or empty or has no "root" or no such section.
std::optional<YAML::Node> loadSection(const CalibrationStore& store, CalibrationType type) {
    if (!store.doesFileExist() || fs::file_size(store.path()) == 0) {
        return std::nullopt;
    }
    const YAML::Node document = YAML::LoadFile(store.path());
    const YAML::Node root = document["root"];
    if (!root.IsDefined()) {
        return std::nullopt;
    }
    YAML::Node section = root[calibrationTypeName(type)];
    if (!section.IsDefined()) {
        return std::nullopt;
    }
    migrateLegacyReadings(section);
    return section;
}

}  // namespace

bool CalibrationStore::hasReadings(CalibrationType type, const std::string& name) const {
    const auto section = loadSection(*this, type);
    if (!section) {
        return false;
    }
    const YAML::Node set = std::as_const(*section)[name];
    if (!set.IsDefined()) {
        return false;
    }
    const YAML::Node white = set[kWhiteKey];
    const YAML::Node black = set[kBlackKey];
    return white.IsDefined() && black.IsDefined() && !isNonFiniteNumber(white) && !isNonFiniteNumber(black);
}

std::vector<float> CalibrationStore::getReadings(CalibrationType type, const std::string& name) const {
    const auto section = loadSection(*this, type);
    if (!section) {
        return {0.0F, 0.0F};
    }
    const YAML::Node set = std::as_const(*section)[name];
    if (!set.IsDefined()) {
        return {0.0F, 0.0F};
    }
    const YAML::Node white = set[kWhiteKey];
    if (logging::is_enabled_for(logging::kProgress, kSource)) {
        logging::log(logging::kProgress, kSource, white.IsDefined() && white.IsScalar() ? white.Scalar() : "");
    }
    const float whiteValue = thresholdValue(white);
    const float blackValue = thresholdValue(set[kBlackKey]);
    if (!std::isfinite(whiteValue) || !std::isfinite(blackValue)) {
        return {0.0F, 0.0F};  // a hand-edited ".nan" must not reach a threshold
    }
    return {whiteValue, blackValue};
}

std::vector<std::string> CalibrationStore::getSetNames(CalibrationType type) const {
    const auto section = loadSection(*this, type);
    std::vector<std::string> names;
    if (!section || !section->IsMap()) {
        return names;
    }
    for (const auto& entry : std::as_const(*section)) {
        if (entry.second.IsMap()) {
            names.push_back(entry.first.as<std::string>());
        }
    }
    return names;
}

void CalibrationStore::storeReading(float black, float white, CalibrationType type, const std::string& name) const {
    std::lock_guard<std::mutex> lock(storeMutex());
    YAML::Node document;
    if (doesFileExist() && fs::file_size(filePath) != 0) {
        document = YAML::LoadFile(filePath);
    }
    if (!document["root"].IsDefined()) {
        document["root"] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node root = document["root"];
    const std::string sectionName = calibrationTypeName(type);
    if (!root[sectionName].IsDefined()) {
        root[sectionName] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node section = root[sectionName];
    migrateLegacyReadings(section);
    if (!section[name].IsDefined()) {
        section[name] = YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node set = section[name];
    set[kWhiteKey] = thresholdText(white);
    set[kBlackKey] = thresholdText(black);

    const std::string text = documentText(document);
    if (!readsBackAs(text, document)) {
        throw std::runtime_error("CalibrationStore: cannot write " + filePath +
                                 ": the document would not read back as it was written");
    }
    try {
        detail::replaceFile(filePath, text);
    } catch (const std::system_error& error) {
        throw std::runtime_error("CalibrationStore: cannot write " + filePath + ": " + error.code().message());
    }
}

}  // namespace corvin::calibration_store
