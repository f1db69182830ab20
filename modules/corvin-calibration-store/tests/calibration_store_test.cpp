// The calibration file as programs meet it: every case works in a directory of
// its own and reaches the file through its relative name.
#include "corvin/calibration_store/calibration_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "comma_locale.hpp"
#include "corvin/foundation/logging.hpp"
#include "scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;
using corvin::calibration_store::CalibrationStore;
using corvin::calibration_store::CalibrationType;
using corvin::calibration_store::calibrationTypeName;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The bare name matters as well as the file: directory.entries() is compared with it. The store
// spells the same file "./tovrel.calibration.yml", which is why the expected error messages carry
// the "./" and this constant does not.
constexpr const char* kFile = "tovrel.calibration.yml";
// Must stay equal to the source string in the store's implementation, because the captured log
// records are compared with it.
constexpr const char* kSource = "/project/modules/corvin-calibration-store/src/CalibrationStore";

// Binary mode keeps the bytes as they are, so a comparison with the text written earlier shows any
// rewrite. A file that cannot be opened reads as an empty string, so an expectation of "" needs a
// separate check that the file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the store looks at it. An existing file is truncated, and a failure to open goes
// unreported.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Parses the file without going through the store, so a flat section appears here as it is on disk
// and not as the migrated set "default".
YAML::Node loadFile() {
    return YAML::LoadFile(kFile);
}

// GoogleTest builds a new fixture for each case, so the directory member is set up before the body
// runs and torn down after it.
class CalibrationStoreTest : public ::testing::Test {
protected:
    corvin::testing::ScratchDirectory directory;
    // One instance serves every case although each has its own directory: its path is relative and
    // is resolved again whenever the file is accessed.
    CalibrationStore& store = CalibrationStore::instance();
};

TEST(CalibrationTypeName, NamesTheSections) {
    EXPECT_EQ(calibrationTypeName(CalibrationType::IR), "ir-calibration");
    EXPECT_EQ(calibrationTypeName(CalibrationType::Cam), "cam-calibration");
    // Values outside the enumerators match no case of the switch and reach the return after it.
    EXPECT_EQ(calibrationTypeName(static_cast<CalibrationType>(7)), "unknown-calibration");
    EXPECT_EQ(calibrationTypeName(static_cast<CalibrationType>(-1)), "unknown-calibration");
}

TEST_F(CalibrationStoreTest, TheProcessWideStoreUsesTheFileInTheWorkingDirectory) {
    EXPECT_EQ(&CalibrationStore::instance(), &store);
    EXPECT_EQ(store.path(), "./tovrel.calibration.yml");
}

// A pair of zeros stands for "not stored", so a caller needs hasReadings to tell it from a stored
// pair of zeros. The last check shows that looking for readings does not create the file.
TEST_F(CalibrationStoreTest, WithoutAFileNothingIsStoredAndNothingIsCreated) {
    EXPECT_FALSE(store.doesFileExist());
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(0.0F, 0.0F));
    EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "default_port0"));
    EXPECT_TRUE(store.getSetNames(CalibrationType::IR).empty());
    EXPECT_TRUE(directory.entries().empty());
}

TEST_F(CalibrationStoreTest, FilesWithoutTheSetReadAsNotStored) {
    // Each text ends the lookup one step later: no content, no "root", a null "root" in which no
    // section can be found, only the other type's section, and at last the right section without
    // the wanted set.
    for (const char* text : {
             "",
             "other: 1\n",
             "root: ~\n",
             "root:\n  cam-calibration:\n    default_port0: {white_tresh: 1, black_tresh: 2}\n",
             "root:\n  ir-calibration:\n    lab_port0: {white_tresh: 1, black_tresh: 2}\n",
         }) {
        SCOPED_TRACE(text);
        writeFile(kFile, text);
        EXPECT_TRUE(store.doesFileExist());
        EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "default_port0"));
        EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(0.0F, 0.0F));
        // Reading must leave even these incomplete files byte for byte as they were.
        EXPECT_EQ(readFile(kFile), text);
    }
}

TEST_F(CalibrationStoreTest, AStoreIntoAnAbsentFileWritesOnlyThatSet) {
    // The argument order is black, then white, while getReadings returns white, then black. So 900
    // and 100 go in here and 100 and 900 come out below.
    store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");

    // The exact text fixes the key order, white before black as the store assigns them, and the
    // number format: 100.0F is written as "100", without a decimal point.
    EXPECT_EQ(readFile(kFile),
              "root:\n"
              "  ir-calibration:\n"
              "    default_port0:\n"
              "      white_tresh: 100\n"
              "      black_tresh: 900\n");
    // Capturing starts after the store, so the single record expected below comes from
    // getReadings. It carries the white threshold as the file spells it.
    logging::ScopedCapture capture;
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(100.0F, 900.0F));
    EXPECT_THAT(capture.records(), ElementsAre(logging::Record{2, kSource, "100"}));
    EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "default_port0"));
    EXPECT_THAT(store.getSetNames(CalibrationType::IR), ElementsAre("default_port0"));
    EXPECT_TRUE(store.getSetNames(CalibrationType::Cam).empty());
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

// A file of size zero is not parsed; the store starts from an empty document, as for an absent
// file, and has to add "root" and the section itself.
TEST_F(CalibrationStoreTest, AStoreIntoAnEmptyFileWritesACompleteDocument) {
    writeFile(kFile, "");
    store.storeReading(880.0F, 120.0F, CalibrationType::IR, "default_port1");
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port1"), ElementsAre(120.0F, 880.0F));
    // Looking the value up by its full path checks the nesting independently of the store's own
    // reader.
    EXPECT_EQ(loadFile()["root"]["ir-calibration"]["default_port1"]["black_tresh"].as<float>(), 880.0F);
}

TEST_F(CalibrationStoreTest, NewSetsAppendAndStoredSetsChangeInPlace) {
    writeFile(kFile,
              "root:\n"
              "  ir-calibration:\n"
              "    default_port0:\n"
              "      black_tresh: 1\n"
              "      note: kept\n"
              "      white_tresh: 2\n");
    store.storeReading(950.0F, 80.0F, CalibrationType::IR, "default_port1");
    // Updating a set assigns to its two keys inside the existing map, so neither the set nor the
    // keys move. 2.25 is exact in binary, which makes its text in the file predictable.
    store.storeReading(900.0F, 2.25F, CalibrationType::IR, "default_port0");

    EXPECT_THAT(store.getSetNames(CalibrationType::IR), ElementsAre("default_port0", "default_port1"));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(2.25F, 900.0F));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port1"), ElementsAre(80.0F, 950.0F));
    std::vector<std::string> keys;
    // The file had black before white with "note" between them. Replacing the whole set with a new
    // map would lose "note" and put white first.
    for (const auto& entry : loadFile()["root"]["ir-calibration"]["default_port0"]) {
        keys.push_back(entry.first.as<std::string>());
    }
    EXPECT_THAT(keys, ElementsAre("black_tresh", "note", "white_tresh"));
    EXPECT_THAT(readFile(kFile), HasSubstr("white_tresh: 2.25\n"));
}

// A store rewrites the whole document from the parsed tree, so everything it does not touch has to
// survive the round trip: a custom tag, a quoted number that must stay a string, and an alias. The
// checks concern data; the tree holds no YAML comments.
TEST_F(CalibrationStoreTest, OtherSectionsAndKeysSurviveAStore) {
    writeFile(kFile,
              "# written by hand\n"
              "owner: !robot \"lab\"\n"
              "serial: \"0123\"\n"
              "root:\n"
              "  cam-calibration:\n"
              "    red: &red {hue: 4, note: [1, 2]}\n"
              "    crimson: *red\n"
              "  ir-calibration:\n"
              "    extra: 5\n");
    store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port3");

    const YAML::Node document = loadFile();
    EXPECT_EQ(document["owner"].as<std::string>(), "lab");
    EXPECT_EQ(document["owner"].Tag(), "!robot");
    EXPECT_EQ(document["serial"].as<std::string>(), "0123");
    // "crimson" is an alias of "red", so the same value must be reachable under both names after
    // the rewrite.
    EXPECT_EQ(document["root"]["cam-calibration"]["crimson"]["hue"].as<int>(), 4);
    EXPECT_EQ(document["root"]["cam-calibration"]["red"]["hue"].as<int>(), 4);
    EXPECT_EQ(document["root"]["cam-calibration"]["red"]["note"].size(), 2U);
    EXPECT_EQ(document["root"]["ir-calibration"]["extra"].as<int>(), 5);
    // "extra" is a scalar and not a map, so it stays in the section without counting as a set.
    EXPECT_THAT(store.getSetNames(CalibrationType::IR), ElementsAre("default_port3"));
}

TEST_F(CalibrationStoreTest, AnUnknownTypeUsesItsOwnSection) {
    // The value has no enumerator but still maps to one fixed section name, so storing and reading
    // agree on the place and the IR section is not involved.
    const auto unknown = static_cast<CalibrationType>(7);
    store.storeReading(2.0F, 1.0F, unknown, "a");
    EXPECT_EQ(loadFile()["root"]["unknown-calibration"]["a"]["white_tresh"].as<float>(), 1.0F);
    EXPECT_THAT(store.getReadings(unknown, "a"), ElementsAre(1.0F, 2.0F));
    EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "a"));
}

TEST_F(CalibrationStoreTest, SetNamesAreTheMapEntriesInFileOrder) {
    writeFile(kFile,
              "root:\n"
              "  ir-calibration:\n"
              "    zeta: {white_tresh: 1, black_tresh: 2}\n"
              "    scalar: 3\n"
              "    list: [1, 2]\n"
              "    ~: {white_tresh: 1}\n"
              "    alpha: {}\n");
    // Being a map is enough to be listed: "alpha" is empty and the null key's set has no black
    // value, yet both appear. The scalar and the list are skipped, and the null key converts to
    // the string "null".
    EXPECT_THAT(store.getSetNames(CalibrationType::IR), ElementsAre("zeta", "null", "alpha"));
}

// The flat pair is moved into "default" in the loaded tree on each read. Only a store writes that
// tree back, so the file keeps the old layout until then.
TEST_F(CalibrationStoreTest, AnOldFlatSectionReadsAsTheDefaultSetWithoutChangingTheFile) {
    const std::string legacy =
        "root:\n"
        "  ir-calibration:\n"
        "    white_tresh: 120\n"
        "    black_tresh: 880\n"
        "  cam-calibration:\n"
        "    red: {hue: 4}\n";
    writeFile(kFile, legacy);

    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default"), ElementsAre(120.0F, 880.0F));
    EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "default"));
    EXPECT_THAT(store.getSetNames(CalibrationType::IR), ElementsAre("default"));
    EXPECT_EQ(readFile(kFile), legacy);

    store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
    // Read without the store, because its own reader would migrate a flat section and hide whether
    // the file itself had changed.
    const YAML::Node section = loadFile()["root"]["ir-calibration"];
    EXPECT_FALSE(section["white_tresh"].IsDefined());
    EXPECT_FALSE(section["black_tresh"].IsDefined());
    // "default" comes first because the migration runs before the new set is added to the section.
    EXPECT_THAT(store.getSetNames(CalibrationType::IR), ElementsAre("default", "default_port0"));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default"), ElementsAre(120.0F, 880.0F));
    EXPECT_EQ(loadFile()["root"]["cam-calibration"]["red"]["hue"].as<int>(), 4);
}

TEST_F(CalibrationStoreTest, FlatValuesReplaceAnExistingDefaultSet) {
    writeFile(kFile,
              "root:\n"
              "  ir-calibration:\n"
              "    default: {white_tresh: 1, black_tresh: 2, note: kept}\n"
              "    white_tresh: 120\n"
              "    black_tresh: 880\n");
    // The flat 120 and 880 win over the 1 and 2 in the existing set, since the migration assigns
    // to the same two keys of "default".
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default"), ElementsAre(120.0F, 880.0F));
    store.storeReading(700.0F, 50.0F, CalibrationType::IR, "lab_port2");
    const YAML::Node section = loadFile()["root"]["ir-calibration"];
    // Three entries lose the two flat keys and gain "lab_port2", which leaves two. "note" remains
    // because the migration assigns into the existing map.
    EXPECT_EQ(section.size(), 2U);
    EXPECT_EQ(section["default"]["white_tresh"].as<float>(), 120.0F);
    EXPECT_EQ(section["default"]["note"].as<std::string>(), "kept");
}

// The migration needs both keys and a scalar under the white one. The IR section lacks the black
// key; in the Cam section the white key holds a map, so it is an ordinary set and "black_tresh: 3"
// is left alone.
TEST_F(CalibrationStoreTest, SectionsNotInTheFlatLayoutStayAsTheyAre) {
    // Only one of the two keys; a set that happens to be named "white_tresh".
    writeFile(kFile,
              "root:\n"
              "  ir-calibration:\n"
              "    white_tresh: 120\n"
              "  cam-calibration:\n"
              "    white_tresh: {white_tresh: 1, black_tresh: 2}\n"
              "    black_tresh: 3\n");
    EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "default"));
    EXPECT_THAT(store.getSetNames(CalibrationType::IR), ::testing::IsEmpty());
    EXPECT_THAT(store.getReadings(CalibrationType::Cam, "white_tresh"), ElementsAre(1.0F, 2.0F));
    store.storeReading(4.0F, 3.0F, CalibrationType::Cam, "blue");
    const YAML::Node cam = loadFile()["root"]["cam-calibration"];
    EXPECT_EQ(cam["black_tresh"].as<int>(), 3);
    EXPECT_FALSE(cam["default"].IsDefined());
}

// The set exists, so the pair of zeros for "not stored" does not apply and the missing value
// raises the library's error. White is logged before either value is converted, and as raw text:
// "1.50", not 1.5.
TEST_F(CalibrationStoreTest, AMissingBlackValueFailsToConvertAfterLoggingTheWhiteText) {
    writeFile(kFile, "root:\n  ir-calibration:\n    default_port0:\n      white_tresh: 1.50\n");
    EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "default_port0"));
    logging::ScopedCapture capture;
    EXPECT_THROW(store.getReadings(CalibrationType::IR, "default_port0"), YAML::Exception);
    EXPECT_THAT(capture.records(), ElementsAre(logging::Record{2, kSource, "1.50"}));
}

TEST_F(CalibrationStoreTest, AValueThatIsNoNumberIsAnErrorNotAReading) {
    writeFile(kFile, "root:\n  ir-calibration:\n    default_port0: {white_tresh: dark, black_tresh: 2}\n");
    // hasReadings checks that both keys are present and rejects numbers that are not finite; it
    // does not require the text to be a number. A true answer therefore does not rule out an
    // exception from getReadings.
    EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "default_port0"));
    EXPECT_THROW(store.getReadings(CalibrationType::IR, "default_port0"), YAML::Exception);
}

// A hand-edited ".nan" or ".inf" must never become a threshold.
TEST_F(CalibrationStoreTest, APairWithAValueThatIsNotFiniteCountsAsNotStored) {
    for (const char* pair : {"{white_tresh: .nan, black_tresh: 900}", "{white_tresh: 100, black_tresh: .inf}",
                             "{white_tresh: -.inf, black_tresh: .NaN}"}) {
        SCOPED_TRACE(pair);
        writeFile(kFile, std::string("root:\n  ir-calibration:\n    default_port0: ") + pair + "\n");
        EXPECT_FALSE(store.hasReadings(CalibrationType::IR, "default_port0"));
        EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(0.0F, 0.0F));
        // The set is still listed, because getSetNames looks at the kind of the entry and not at
        // its values.
        EXPECT_THAT(store.getSetNames(CalibrationType::IR), ElementsAre("default_port0"));
    }
    // The flat layout takes a longer way to the same answer: the migration reads ".nan" as a
    // number, writes it as ".nan" into "default", and the finite check then rejects the pair.
    writeFile(kFile, "root:\n  ir-calibration:\n    white_tresh: .nan\n    black_tresh: 880\n");
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default"), ElementsAre(0.0F, 0.0F));

    // A store under the same name repairs the section: the migration creates "default" with the
    // bad value, then both of its keys are overwritten.
    store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default");
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default"), ElementsAre(100.0F, 900.0F));
}

// A C++ program may have set a global locale with a decimal comma and digit
// grouping; the file still holds the numbers that every other program reads.
TEST_F(CalibrationStoreTest, NumbersIgnoreTheProgramsGlobalLocale) {
    writeFile(kFile,
              "root:\n"
              "  ir-calibration:\n"
              "    white_tresh: 12.5\n"
              "    black_tresh: 880\n"
              "    lab_port1: {white_tresh: 2.25, black_tresh: 1e3}\n");
    // Stays in scope to the end of the case, so reading, migrating and storing below all run under
    // this locale.
    const corvin::testing::GlobalCommaLocale comma;
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "lab_port1"), ElementsAre(2.25F, 1000.0F));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default"), ElementsAre(12.5F, 880.0F));

    store.storeReading(1023.0F, 100.5F, CalibrationType::IR, "default_port0");
    // "lab_port1" keeps its one-line form and the spelling 1e3, because a store formats only the
    // values it assigns. The migrated "default" follows it, as its flat keys were removed and the
    // set added at the end. With digit grouping 1023 would have gained a separator.
    EXPECT_THAT(readFile(kFile), HasSubstr("  ir-calibration:\n"
                                           "    lab_port1: {white_tresh: 2.25, black_tresh: 1e3}\n"
                                           "    default:\n"
                                           "      white_tresh: 12.5\n"
                                           "      black_tresh: 880\n"
                                           "    default_port0:\n"
                                           "      white_tresh: 100.5\n"
                                           "      black_tresh: 1023\n"));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(100.5F, 1023.0F));
    EXPECT_TRUE(store.hasReadings(CalibrationType::IR, "default_port0"));
}

TEST_F(CalibrationStoreTest, AFileThatDoesNotParseIsReportedAndNeverOverwritten) {
    const std::string broken = "root:\n  ir-calibration: [unclosed\n";
    writeFile(kFile, broken);
    EXPECT_THROW(store.getReadings(CalibrationType::IR, "default_port0"), YAML::Exception);
    EXPECT_THROW(store.hasReadings(CalibrationType::IR, "default_port0"), YAML::Exception);
    // Parsing fails before anything is written, so the broken text stays for its owner to mend and
    // no temporary file appears.
    EXPECT_THROW(store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0"), YAML::Exception);
    EXPECT_EQ(readFile(kFile), broken);
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

TEST_F(CalibrationStoreTest, AStoreThatCannotReadTheSectionWritesNothing) {
    // The four texts fail at successive steps: looking up "root" in a scalar, the section in 5,
    // the set in 5, and converting "dark" during the migration. All of them come before the
    // document is turned into text, so the file is not touched.
    for (const char* text : {"just a scalar\n", "root: 5\n", "root:\n  ir-calibration: 5\n",
                             "root:\n  ir-calibration:\n    white_tresh: dark\n    black_tresh: 1\n"}) {
        SCOPED_TRACE(text);
        writeFile(kFile, text);
        EXPECT_THROW(store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0"), YAML::Exception);
        EXPECT_EQ(readFile(kFile), text);
        EXPECT_THAT(directory.entries(), ElementsAre(kFile));
    }
}

// The YAML library writes this key without its quotes, so the file would start
// with the bytes of a UTF-16 byte-order mark and read back as one odd string:
// the store refuses rather than change the file.
TEST_F(CalibrationStoreTest, ADocumentThatWouldNotReadBackIsNotWritten) {
    // The escape \xff ends before "k", which is not a hexadecimal digit. The file itself starts
    // with a quotation mark, so it parses normally and the read below finds no "root".
    const std::string odd = "\"\xfe\xffkey\": 1\n";
    writeFile(kFile, odd);
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(0.0F, 0.0F));
    try {
        store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
        // Unlike FAIL, ADD_FAILURE does not leave the function, so the checks on the file after
        // the try block still run.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "CalibrationStore: cannot write ./tovrel.calibration.yml: the document would not read back as it "
                     "was written");
    }
    EXPECT_EQ(readFile(kFile), odd);
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

TEST_F(CalibrationStoreTest, AStoreWritesThroughASymbolicLinkToItsTarget) {
    fs::create_directory("shared");
    // The existing section shows later that the store read the target through the link and did not
    // start a new document.
    writeFile("shared/robot.yml", "root:\n  cam-calibration: {red: {hue: 4}}\n");
    fs::create_symlink("shared/robot.yml", kFile);

    store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
    // Renaming over the link's own path would have replaced the link with a regular file; the
    // store follows it first and renames over the target.
    EXPECT_TRUE(fs::is_symlink(kFile));
    EXPECT_THAT(store.getReadings(CalibrationType::IR, "default_port0"), ElementsAre(100.0F, 900.0F));
    EXPECT_EQ(YAML::LoadFile("shared/robot.yml")["root"]["cam-calibration"]["red"]["hue"].as<int>(), 4);
    EXPECT_THAT(directory.entries(), ElementsAre("shared", kFile));
    // The temporary file is made beside the target, in "shared", so this is where a leftover would
    // be.
    EXPECT_EQ(std::distance(fs::directory_iterator("shared"), fs::directory_iterator()), 1);

    // A link whose target does not exist yet: the store creates the target.
    fs::remove(kFile);
    fs::create_symlink("shared/new.yml", kFile);
    // The link exists but leads nowhere, so the store sees no file, begins an empty document and
    // creates the target.
    store.storeReading(2.0F, 1.0F, CalibrationType::IR, "default_port0");
    EXPECT_TRUE(fs::is_symlink(kFile));
    // A second store opened on the real path proves that the data landed there.
    EXPECT_THAT(CalibrationStore("shared/new.yml").getReadings(CalibrationType::IR, "default_port0"),
                ElementsAre(1.0F, 2.0F));
}

// The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID and
// sticky. stat follows links, so the mode is that of the target. If stat fails, the case is marked
// failed and the result is 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST_F(CalibrationStoreTest, AStoreKeepsTheFileModeAndANewFileFollowsTheUmask) {
    // The umask belongs to the whole process, so the old one is kept and restored after the check.
    // A new file is requested with 0666, and 027 takes away the group's write bit and all bits for
    // others, which leaves 0640.
    const mode_t previous = ::umask(027);
    store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
    EXPECT_EQ(modeOf(kFile), 0640U);
    ::umask(previous);

    ::chmod(kFile, 0604);
    // The replacement is a new file under the old name, so the mode has to be copied to it. A
    // umask of 022 would give a new file 0644, which 0604 cannot be confused with.
    store.storeReading(901.0F, 101.0F, CalibrationType::IR, "default_port0");
    EXPECT_EQ(modeOf(kFile), 0604U);
}

TEST_F(CalibrationStoreTest, AStoreThatCannotWriteThrowsAndLeavesNothingBehind) {
    // The link leads into a directory that does not exist.
    fs::create_symlink("missing/robot.yml", kFile);
    try {
        store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0");
        // FAIL returns from the function at once, so the directory check below runs only when the
        // store has thrown.
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // std::system_error is itself a runtime_error and would be caught here too. Comparing the
        // whole text shows that the caller gets the store's own message, with the path it was
        // given and the reason.
        EXPECT_STREQ(error.what(),
                     "CalibrationStore: cannot write ./tovrel.calibration.yml: No such file or directory");
    }
    // The one entry is the link itself: no "missing" directory was created and no temporary file
    // remains.
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

// Threads of one program that store at once each rewrite the whole file from what
// they read: none may lose another's set.
TEST_F(CalibrationStoreTest, StoresFromSeveralThreadsAllSurvive) {
    constexpr int kThreads = 4;
    constexpr int kSetsEach = 10;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        // The thread number is captured by value, because the loop changes it while the threads
        // run. It makes the names distinct, from "t0_port0" to "t3_port9".
        threads.emplace_back([this, thread] {
            for (int set = 0; set < kSetsEach; ++set) {
                store.storeReading(900.0F, 100.0F, CalibrationType::IR,
                                   "t" + std::to_string(thread) + "_port" + std::to_string(set));
            }
        });
    }
    for (auto& thread : threads) {
        // Every thread must be joined before the sets are counted, and a std::thread destroyed
        // while joinable ends the program.
        thread.join();
    }
    // 4 threads with 10 sets each must leave 40. Without the lock around reading and writing, two
    // threads could start from the same content and the later rename would drop the other's set.
    EXPECT_EQ(store.getSetNames(CalibrationType::IR).size(), static_cast<std::size_t>(kThreads * kSetsEach));
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

// A file whose status cannot be read (here a link to itself) is an error, not a
// missing file: nothing reads as "not stored" and nothing is written.
TEST_F(CalibrationStoreTest, AFileThatCannotBeLookedAtIsAnErrorNotAMissingFile) {
    // Following the link never reaches a file, so the status lookup fails with an error other than
    // "not found", and std::filesystem::exists throws for that.
    fs::create_symlink(kFile, kFile);
    EXPECT_THROW(store.doesFileExist(), fs::filesystem_error);
    EXPECT_THROW(store.getReadings(CalibrationType::IR, "default_port0"), fs::filesystem_error);
    EXPECT_THROW(store.getSetNames(CalibrationType::IR), fs::filesystem_error);
    // The existence check runs before the part of the store that turns write errors into
    // runtime_error messages, so the filesystem_error reaches the caller unchanged.
    EXPECT_THROW(store.storeReading(900.0F, 100.0F, CalibrationType::IR, "default_port0"), fs::filesystem_error);
    // is_symlink examines the link without following it, so it works where the calls above throw.
    EXPECT_TRUE(fs::is_symlink(kFile));
    EXPECT_THAT(directory.entries(), ElementsAre(kFile));
}

}  // namespace
