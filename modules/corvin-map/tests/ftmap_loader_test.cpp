/*
 * Checks how map documents are loaded from text and from files, and what the map holds after a
 * failure. Tables of documents are fed to parseFtmap, mostly on a map that already has content, so
 * leftovers and unwanted changes both show up. The expected results fix an order: syntax, root,
 * format, version and the presence of the table are checked before the map changes, while later
 * errors leave the part loaded so far. Errors come in two families, FtmapParseError with a fixed
 * message and yaml-cpp's own conversion exceptions. The last tests load the bundled practice table
 * and check its geometry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "corvin/map/world_map.hpp"
#include "map_test_util.hpp"

using namespace corvin::map;
using namespace corvin::map::test;

namespace {

// A valid start for a document. Tests append a table and lines to it, so each bad document differs
// from a good one in a single place.
const std::string kHead = "format: flowchart-table-map\nversion: 1\n";
const std::string kTable = "table: {widthCm: 200, heightCm: 100}\n";

// A map with known content, to see whether a failed load touched it.
WorldMap prefilled() {
    // The stored wall runs from (1, 38) to (3, 36), because loadFromDict flips y against the
    // height of 40. No document in the tables below has this size or this wall, so old content
    // cannot pass for new.
    WorldMap m;
    m.loadFromDict(50, 40, {{"wall", 1, 2, 3, 4, 5}});
    return m;
}

// Compares floats exactly, which works because both maps are built from the same literals through
// the same steps.
void expectSameMap(const WorldMap& actual, const WorldMap& expected) {
    EXPECT_EQ(actual.widthCm, expected.widthCm);
    EXPECT_EQ(actual.heightCm, expected.heightCm);
    EXPECT_EQ(describe(actual.segments), describe(expected.segments));
}

// --- documents that load -----------------------------------------------------------

// A document and the map content it leaves.
struct ValidCase {
    // Becomes part of the test name through CaseName, so it must be unique within its table and
    // use just letters, digits and underscores.
    const char* name;
    std::string text;
    float width;
    float height;
    std::vector<SegTuple> segments;
};

class FtmapValidTest : public testing::TestWithParam<ValidCase> {};

// Starts from a filled map, so a document without lines passes only if loading also removes the
// old wall.
TEST_P(FtmapValidTest, Loads) {
    const auto& c = GetParam();
    WorldMap m = prefilled();
    m.parseFtmap(c.text);
    EXPECT_EQ(m.widthCm, c.width);
    EXPECT_EQ(m.heightCm, c.height);
    EXPECT_EQ(describe(m.segments), c.segments);
}

// Expected y values are the table height minus the y in the document: startY 20 on a 100 cm table
// becomes 80. Coordinates outside the table are kept, so endY -4 at height 60 becomes 64. The
// numbers are exact in binary, such as 120.5 and 1.25, which lets the test compare without a
// tolerance. Leaving lines out is valid and gives an empty list, unlike a lines key with a null
// value.
INSTANTIATE_TEST_SUITE_P(
    Documents, FtmapValidTest,
    testing::Values(
        ValidCase{"yaml_block",
                  kHead +
                      "table:\n  widthCm: 200\n  heightCm: 100\nlines:\n"
                      "  - kind: line\n    startX: 10\n    startY: 20\n    endX: 30\n    endY: 20\n    widthCm: 2\n",
                  200,
                  100,
                  {seg(L, 10, 80, 30, 80, 2)}},
        ValidCase{"json",
                  R"({"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 200, "heightCm": 100},
                      "lines": [{"kind": "line", "startX": 10, "startY": 20, "endX": 30, "endY": 20, "widthCm": 2},
                                {"kind": "wall", "startX": 0.5, "startY": 0, "endX": 0.5, "endY": 100, "widthCm": 1.25}]})",
                  200,
                  100,
                  {seg(L, 10, 80, 30, 80, 2), seg(W, 0.5f, 100, 0.5f, 0, 1.25f)}},
        ValidCase{"no_lines", kHead + kTable, 200, 100, {}},
        ValidCase{"empty_lines", kHead + kTable + "lines: []\n", 200, 100, {}},
        ValidCase{"quoted_version_and_numbers",
                  "format: flowchart-table-map\nversion: \"1\"\ntable: {widthCm: '120.5', heightCm: 60}\n"
                  "lines: [{kind: wall, startX: '1', startY: 2, endX: 3, endY: -4, widthCm: 0}]\n",
                  120.5f,
                  60,
                  {seg(W, 1, 58, 3, 64, 0)}},
        ValidCase{"unknown_keys_ignored",
                  kHead + "name: test\ntable: {widthCm: 10, heightCm: 10, colour: green}\n"
                          "lines: [{kind: line, id: 7, startX: 1, startY: 1, endX: 2, endY: 2, widthCm: 1, extra: [1, "
                          "{a: b}]}]\n",
                  10,
                  10,
                  {seg(L, 1, 9, 2, 8, 1)}},
        ValidCase{"file_order_kept",
                  kHead + kTable +
                      "lines:\n"
                      "  - {kind: wall, startX: 1, startY: 1, endX: 1, endY: 1, widthCm: 1}\n"
                      "  - {kind: line, startX: 2, startY: 2, endX: 2, endY: 2, widthCm: 2}\n"
                      "  - {kind: wall, startX: 3, startY: 3, endX: 3, endY: 3, widthCm: 3}\n",
                  200,
                  100,
                  {seg(W, 1, 99, 1, 99, 1), seg(L, 2, 98, 2, 98, 2), seg(W, 3, 97, 3, 97, 3)}}),
    CaseName{});

// The border belongs to walls() and not to the loaded segments, so an empty lines list still
// yields four edges, in counterclockwise order from the lower left corner.
TEST(FtmapLoaderTest, MapWithoutLinesHasOnlyTheBorder) {
    WorldMap m;
    m.parseFtmap(kHead + kTable + "lines: []\n");
    EXPECT_TRUE(m.lines().empty());
    EXPECT_EQ(describe(m.walls()), (std::vector<SegTuple>{seg(W, 0, 0, 200, 0, 0), seg(W, 200, 0, 200, 100, 0),
                                                          seg(W, 200, 100, 0, 100, 0), seg(W, 0, 100, 0, 0, 0)}));
}

// --- rejections with the map's own messages ---------------------------------------------

struct ErrorCase {
    const char* name;
    std::string text;
    // Compared in full, so rewording a message in the loader means changing it here too.
    std::string message;
    bool unchanged;  // rejected before the map is touched
};

class FtmapErrorTest : public testing::TestWithParam<ErrorCase> {};

// An exception of another type is not caught here; it escapes to googletest, which fails the case.
// That keeps yaml-cpp's conversion errors from passing as map errors.
TEST_P(FtmapErrorTest, RejectsWithMessage) {
    const auto& c = GetParam();
    WorldMap m = prefilled();
    try {
        m.parseFtmap(c.text);
        FAIL() << "no exception";
    } catch (const FtmapParseError& e) {
        // One side is a std::string, so this compares the text and not the pointers.
        EXPECT_EQ(e.what(), c.message);
    }
    // The other rows say nothing about the map here; FailureAfterTableSizeLeavesPartialMap covers
    // what such failures leave behind.
    if (c.unchanged) {
        expectSameMap(m, prefilled());
    }
}

const std::string kFormatMsg = "ftmap format must be 'flowchart-table-map'";
const std::string kVersionMsg = "ftmap version must be 1";
const std::string kTableMsg = "ftmap.table missing";
const std::string kLinesMsg = "ftmap.lines must be an array";
const std::string kEntryMsg = "ftmap.lines entry must be an object";
const std::string kKindMsg = "ftmap.lines.kind must be 'line' or 'wall'";
const std::string kRootMsg = "ftmap root must be an object";

// The kind is pasted in as raw YAML, so the caller decides on quoting. A bare null or ~ is a YAML
// null, '' is an empty string, and the quotes in 'wall ' keep a trailing space that a plain scalar
// would lose.
std::string withEntry(const std::string& kind) {
    return kHead + kTable + "lines: [{kind: " + kind + ", startX: 1, startY: 1, endX: 2, endY: 2, widthCm: 1}]\n";
}

// The rows follow the order of the checks. Up to table_list the map must stay as it was; from
// lines_map on the table size has already been stored, so unchanged is false. A null or numeric
// format gets the map's own message, whereas a list or map there raises a conversion error and is
// tested in FtmapConversionTest.
INSTANTIATE_TEST_SUITE_P(
    Documents, FtmapErrorTest,
    testing::Values(ErrorCase{"empty_text", "", kRootMsg, true},
                    ErrorCase{"only_comment", "# nothing\n", kRootMsg, true},
                    ErrorCase{"top_level_list", "- a\n- b\n", kRootMsg, true},
                    ErrorCase{"top_level_json_list", "[1, 2]", kRootMsg, true},
                    ErrorCase{"top_level_number", "42", kRootMsg, true},
                    ErrorCase{"format_absent", "version: 1\n" + kTable, kFormatMsg, true},
                    ErrorCase{"format_null", "format: ~\nversion: 1\n" + kTable, kFormatMsg, true},
                    ErrorCase{"format_wrong", "format: flowchart-map\nversion: 1\n" + kTable, kFormatMsg, true},
                    ErrorCase{"format_number", "format: 1\nversion: 1\n" + kTable, kFormatMsg, true},
                    ErrorCase{"version_absent", "format: flowchart-table-map\n" + kTable, kVersionMsg, true},
                    ErrorCase{"version_2", "format: flowchart-table-map\nversion: 2\n" + kTable, kVersionMsg, true},
                    ErrorCase{"version_0", "format: flowchart-table-map\nversion: 0\n" + kTable, kVersionMsg, true},
                    ErrorCase{"table_absent", kHead, kTableMsg, true},
                    ErrorCase{"table_null", kHead + "table: ~\n", kTableMsg, true},
                    ErrorCase{"table_number", kHead + "table: 200\n", kTableMsg, true},
                    ErrorCase{"table_list", kHead + "table: [200, 100]\n", kTableMsg, true},
                    ErrorCase{"lines_map", kHead + kTable + "lines: {}\n", kLinesMsg, false},
                    ErrorCase{"lines_null", kHead + kTable + "lines: null\n", kLinesMsg, false},
                    ErrorCase{"lines_empty_value", kHead + kTable + "lines:\n", kLinesMsg, false},
                    ErrorCase{"lines_text", kHead + kTable + "lines: none\n", kLinesMsg, false},
                    ErrorCase{"entry_number", kHead + kTable + "lines: [5]\n", kEntryMsg, false},
                    ErrorCase{"entry_list", kHead + kTable + "lines: [[line, 1, 2]]\n", kEntryMsg, false},
                    ErrorCase{"entry_null", kHead + kTable + "lines: [~]\n", kEntryMsg, false},
                    ErrorCase{"kind_capital", withEntry("Line"), kKindMsg, false},
                    ErrorCase{"kind_other_word", withEntry("tape"), kKindMsg, false},
                    ErrorCase{"kind_null", withEntry("null"), kKindMsg, false},
                    ErrorCase{"kind_tilde", withEntry("~"), kKindMsg, false},
                    ErrorCase{"kind_empty", withEntry("''"), kKindMsg, false},
                    ErrorCase{"kind_padded", withEntry("'wall '"), kKindMsg, false}),
    CaseName{});

// The expected text is taken from yaml-cpp itself by loading the same document directly, so the
// test does not depend on the wording used by the installed library.
TEST(FtmapLoaderTest, SyntaxErrorsAreWrappedWithYamlCppMessage) {
    for (const std::string& text :
         {std::string("{\"format\": [1, 2"), std::string("a: [}"), kHead + "table: {widthCm: 1\n",
          std::string("\"unterminated"), std::string("a: *undefined_anchor")}) {
        SCOPED_TRACE(text);
        WorldMap m = prefilled();
        std::string yamlMessage;
        try {
            (void)YAML::Load(text);
        } catch (const YAML::Exception& e) {
            yamlMessage = e.what();
        }
        // Stops if yaml-cpp accepts the sample, since there would then be no message to compare
        // with.
        ASSERT_FALSE(yamlMessage.empty());
        try {
            m.parseFtmap(text);
            FAIL() << "no exception";
        } catch (const FtmapParseError& e) {
            EXPECT_EQ(e.what(), "ftmap parse error: " + yamlMessage);
        }
        // A syntax error must surface before anything is written to the map, even when the text
        // begins with a valid head.
        expectSameMap(m, prefilled());
    }
}

// --- yaml-cpp's conversion errors reach the caller unchanged -------------------------------

enum class Raised { InvalidNode, BadString, BadInt, BadFloat };

// Pairs a document with the yaml-cpp exception type it must raise. The type is compared rather
// than the message.
struct ConversionCase {
    const char* name;
    std::string text;
    Raised raised;
};

// Turns the exception type into a value that can be compared. The four caught types are siblings
// in yaml-cpp's hierarchy, so the order of the handlers does not matter. An FtmapParseError is not
// caught and fails the test by escaping.
Raised classify(WorldMap& m, const std::string& text) {
    try {
        m.parseFtmap(text);
    } catch (const YAML::TypedBadConversion<std::string>&) {
        return Raised::BadString;
    } catch (const YAML::TypedBadConversion<int>&) {
        return Raised::BadInt;
    } catch (const YAML::TypedBadConversion<float>&) {
        return Raised::BadFloat;
    } catch (const YAML::InvalidNode&) {
        return Raised::InvalidNode;
    }
    // Reached when the document loads without an exception; throwing makes that a test failure
    // instead of returning some arbitrary value.
    throw std::logic_error("no yaml-cpp conversion error");
}

class FtmapConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(FtmapConversionTest, PassesYamlCppExceptionThrough) {
    WorldMap m;
    EXPECT_EQ(classify(m, GetParam().text), GetParam().raised);
}

// Initialised from kHead and kTable, which must stay above it: within one source file such strings
// are initialised in order of definition. It ends in an open list item, so a case adds just the
// entry.
const std::string kEntryHead = kHead + kTable + "lines:\n  - ";

// A missing key gives InvalidNode, while a key whose value does not convert gives the bad
// conversion for the type asked for. So a table without heightCm is InvalidNode, and widthCm: wide
// is BadFloat. A version of 1.5 is BadInt, so it is not cut down to 1. A null version is also
// BadInt, although a null format is reported with the map's own message.
INSTANTIATE_TEST_SUITE_P(
    Documents, FtmapConversionTest,
    testing::Values(
        ConversionCase{"format_list", "format: [a]\nversion: 1\n" + kTable, Raised::BadString},
        ConversionCase{"format_map", "format: {a: b}\nversion: 1\n" + kTable, Raised::BadString},
        ConversionCase{"version_text", "format: flowchart-table-map\nversion: one\n" + kTable, Raised::BadInt},
        ConversionCase{"version_fraction", "format: flowchart-table-map\nversion: 1.5\n" + kTable, Raised::BadInt},
        ConversionCase{"version_list", "format: flowchart-table-map\nversion: [1]\n" + kTable, Raised::BadInt},
        ConversionCase{"version_null", "format: flowchart-table-map\nversion: ~\n" + kTable, Raised::BadInt},
        ConversionCase{"table_width_missing", kHead + "table: {heightCm: 100}\n", Raised::InvalidNode},
        ConversionCase{"table_height_missing", kHead + "table: {widthCm: 100}\n", Raised::InvalidNode},
        ConversionCase{"table_width_text", kHead + "table: {widthCm: wide, heightCm: 100}\n", Raised::BadFloat},
        ConversionCase{"kind_missing", kEntryHead + "{startX: 1, startY: 1, endX: 2, endY: 2, widthCm: 1}\n",
                       Raised::InvalidNode},
        ConversionCase{"kind_list", kEntryHead + "{kind: [line], startX: 1, startY: 1, endX: 2, endY: 2, widthCm: 1}\n",
                       Raised::BadString},
        ConversionCase{"start_x_missing", kEntryHead + "{kind: line, startY: 1, endX: 2, endY: 2, widthCm: 1}\n",
                       Raised::InvalidNode},
        ConversionCase{"width_missing", kEntryHead + "{kind: wall, startX: 1, startY: 1, endX: 2, endY: 2}\n",
                       Raised::InvalidNode},
        ConversionCase{"end_y_text",
                       kEntryHead + "{kind: wall, startX: 1, startY: 1, endX: 2, endY: far, widthCm: 1}\n",
                       Raised::BadFloat},
        ConversionCase{"width_list",
                       kEntryHead + "{kind: line, startX: 1, startY: 1, endX: 2, endY: 2, widthCm: [1]}\n",
                       Raised::BadFloat}),
    CaseName{});

// --- what a failure from the table size on leaves behind -----------------------------------

TEST(FtmapLoaderTest, FailureAfterTableSizeLeavesPartialMap) {
    // Same record as for the loading documents: what the map holds afterwards.
    const std::vector<ValidCase> cases{
        {"bad_width", kHead + "table: {widthCm: x, heightCm: 100}\n", 0, 0, {}},
        {"missing_height", kHead + "table: {widthCm: 200}\n", 200, 0, {}},
        {"lines_not_array", kHead + kTable + "lines: {}\n", 200, 100, {}},
        {"third_entry_bad_kind",
         kHead + kTable +
             "lines:\n"
             "  - {kind: line, startX: 1, startY: 10, endX: 2, endY: 20, widthCm: 1}\n"
             "  - {kind: wall, startX: 3, startY: 30, endX: 4, endY: 40, widthCm: 2}\n"
             "  - {kind: door, startX: 5, startY: 50, endX: 6, endY: 60, widthCm: 3}\n",
         200,
         100,
         {seg(L, 1, 90, 2, 80, 1), seg(W, 3, 70, 4, 60, 2)}},
        {"second_entry_missing_coordinate",
         kHead + kTable +
             "lines:\n"
             "  - {kind: line, startX: 1, startY: 10, endX: 2, endY: 20, widthCm: 1}\n"
             "  - {kind: wall, startX: 3, startY: 30, endY: 40, widthCm: 2}\n",
         200,
         100,
         {seg(L, 1, 90, 2, 80, 1)}},
        {"second_entry_not_map",
         kHead + kTable + "lines: [{kind: line, startX: 1, startY: 10, endX: 2, endY: 20, widthCm: 1}, 7]\n",
         200,
         100,
         {seg(L, 1, 90, 2, 80, 1)}},
    };
    // The expected sizes show the order of the steps. A bad width leaves 0 x 0 instead of the old
    // 50 x 40, so the map is reset before the width is read. A missing height leaves 200 x 0, so
    // the width is stored first. An entry is added once it has been read completely: with endX
    // missing in the second entry, just the first one remains.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorldMap m = prefilled();
        // The rows fail with different types, both FtmapParseError and yaml-cpp exceptions. The
        // types are checked elsewhere; here the remaining content matters.
        EXPECT_ANY_THROW(m.parseFtmap(c.text));
        EXPECT_EQ(m.widthCm, c.width);
        EXPECT_EQ(m.heightCm, c.height);
        EXPECT_EQ(describe(m.segments), c.segments);
    }
}

// --- hostile input: errors, never a crash --------------------------------------------------

TEST(FtmapLoaderTest, DeepNestingIsRejected) {
    // Opening and closing brackets together take 400000 bytes, well below the size limit.
    const int depth = 200000;
    std::string blockNested;
    for (int i = 0; i < 1000; ++i) {
        // Each key is indented one space deeper than the one before, which nests 1000 maps.
        // Indentation makes the text grow with the square of the depth: these 1000 lines already
        // take 502500 bytes.
        blockNested += std::string(static_cast<size_t>(i), ' ') + "a:\n";
    }
    const std::vector<std::pair<const char*, std::string>> texts{
        {"flow_sequences", std::string(depth, '[') + std::string(depth, ']')},
        {"unclosed_sequences", std::string(depth, '[')},
        {"flow_maps_in_lines", kHead + kTable + "lines: " +
                                   [] {
                                       // Each level costs four characters to open and one to
                                       // close, so 100000 levels around the 1 come to 500001
                                       // bytes.
                                       std::string t;
                                       for (int i = 0; i < 100000; ++i)
                                           t += "{a: ";
                                       return t + "1" + std::string(100000, '}');
                                   }()},
        {"block_maps", blockNested},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        ASSERT_LE(text.size(), kMaxFtmapBytes);  // the nesting, not the size, must be what fails
        WorldMap m = prefilled();
        try {
            m.parseFtmap(text);
            FAIL() << "no exception";
        } catch (const FtmapParseError& e) {
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix. The rest of the message is left open because it differs between the
            // samples.
            EXPECT_EQ(std::string(e.what()).rfind("ftmap parse error: ", 0), 0u) << e.what();
        }
        expectSameMap(m, prefilled());
    }
}

// The counterpart to the test above: the depth limit must leave room for ordinary documents, and
// 50 levels under an unknown key have to pass.
TEST(FtmapLoaderTest, ModerateNestingInIgnoredKeysStillLoads) {
    WorldMap m;
    m.parseFtmap(kHead + kTable + "notes: " + std::string(50, '[') + std::string(50, ']') + "\n");
    EXPECT_EQ(m.widthCm, 200.0f);
}

TEST(FtmapLoaderTest, LargeDocuments) {
    const int count = 5000;
    std::string text = kHead + kTable + "lines:\n";
    for (int i = 0; i < count; ++i) {
        // An entry takes at most 73 bytes, so 5000 of them stay below 365001 bytes and clear of
        // the size limit. Odd entries are walls, even ones are lines.
        text += "  - {kind: " + std::string(i % 2 ? "wall" : "line") + ", startX: " + std::to_string(i % 200) +
                ", startY: 10, endX: 5, endY: 20, widthCm: 1}\n";
    }
    WorldMap m;
    m.parseFtmap(text);
    ASSERT_EQ(m.segments.size(), static_cast<size_t>(count));
    // The last index is 4999, which is odd and leaves 199 modulo 200, hence a wall starting at x =
    // 199. Its y values 10 and 20 become 90 and 80.
    EXPECT_EQ(describe({m.segments.back()}), std::vector<SegTuple>{seg(W, 199, 90, 5, 80, 1)});

    WorldMap broken = prefilled();
    // The error sits after 5000 good entries, and still none of them may reach the map: the whole
    // text is parsed before the first change.
    EXPECT_THROW(broken.parseFtmap(text + "  - {kind: line, startX: [\n"), FtmapParseError);
    expectSameMap(broken, prefilled());
}

TEST(FtmapLoaderTest, DocumentsOverTheSizeLimitAreRejectedUnparsed) {
    std::string text = kHead + kTable + "pad: '";
    // The 2 leaves room for the closing quote and the newline, so the document is valid and
    // exactly as long as the limit, which is still accepted.
    std::string atLimit = text + std::string(kMaxFtmapBytes - text.size() - 2, 'x') + "'\n";
    ASSERT_EQ(atLimit.size(), kMaxFtmapBytes);
    WorldMap m;
    m.parseFtmap(atLimit);
    EXPECT_EQ(m.widthCm, 200.0f);

    // Any content: the parser's memory use grows with the text whatever it holds.
    for (const std::string& over :
         {atLimit + " ", std::string(kMaxFtmapBytes + 1, '['), "a: [" + std::string(kMaxFtmapBytes, '1') + "]"}) {
        // The samples are a valid document with one space too many, brackets that would otherwise
        // fail for their nesting, and a well-formed list. Getting the same message for each shows
        // that the size is checked before the content.
        WorldMap bounded = prefilled();
        try {
            bounded.parseFtmap(over);
            FAIL() << "no exception";
        } catch (const FtmapParseError& e) {
            // The limit is spelled out here, so changing kMaxFtmapBytes also means changing this
            // text.
            EXPECT_STREQ(e.what(), "ftmap parse error: document larger than 1048576 bytes");
        }
        expectSameMap(bounded, prefilled());
    }
}

// --- files -------------------------------------------------------------------------------

class FtmapFileTest : public testing::Test {
protected:
    // The process id and the test name give each test a directory of its own, so tests running in
    // parallel do not overwrite each other's files.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("corvin_map_test_" + std::to_string(::getpid()) + "_" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Also runs after a failed assertion in the test body, so the directory does not stay behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // flushed and closed before the caller loads it. Binary mode keeps the text byte for byte.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(FtmapFileTest, LoadsYamlAndJsonFiles) {
    WorldMap m;
    m.loadFtmap(write(
        "a.ftmap", kHead + kTable + "lines: [{kind: wall, startX: 0, startY: 0, endX: 100, endY: 0, widthCm: 5}]\n"));
    EXPECT_EQ(describe(m.segments), std::vector<SegTuple>{seg(W, 0, 100, 100, 100, 5)});

    // Loads into the map that already holds the wall from the first file. The second document has
    // no lines key, so segments must end up empty.
    m.loadFtmap(
        write("b.json", R"({"format":"flowchart-table-map","version":1,"table":{"widthCm":30,"heightCm":20}})"));
    EXPECT_EQ(m.widthCm, 30.0f);
    EXPECT_EQ(m.heightCm, 20.0f);
    EXPECT_TRUE(m.segments.empty());
}

// The message carries the path as given, and the map keeps its content because nothing was read.
TEST_F(FtmapFileTest, MissingFileLeavesMapUnchanged) {
    const auto path = dir_ / "missing.ftmap";
    WorldMap m = prefilled();
    try {
        m.loadFtmap(path);
        FAIL() << "no exception";
    } catch (const FtmapParseError& e) {
        EXPECT_EQ(e.what(), "cannot open ftmap file: " + path.string());
    }
    expectSameMap(m, prefilled());
}

TEST_F(FtmapFileTest, UnreadableOrEndlessSourcesAreRejected) {
    WorldMap m = prefilled();
    try {
        // Some platforms let a stream open a directory and fail only on reading, but the caller
        // must see the same message as for a missing file.
        m.loadFtmap(dir_);
        FAIL() << "no exception";
    } catch (const FtmapParseError& e) {
        EXPECT_EQ(e.what(), "cannot open ftmap file: " + dir_.string());
    }
    // This device never reaches an end of file, so loading has to stop by itself instead of
    // reading until the end.
    EXPECT_THROW(m.loadFtmap("/dev/zero"), FtmapParseError);
    expectSameMap(m, prefilled());
}

TEST_F(FtmapFileTest, ParseErrorsOfFileContentPassThrough) {
    WorldMap m = prefilled();
    EXPECT_THROW(m.loadFtmap(write("c.ftmap", kHead + "table: 5\n")), FtmapParseError);
    // A missing height raises yaml-cpp's own exception, and loadFtmap must not wrap it just
    // because the text came from a file.
    EXPECT_THROW(m.loadFtmap(write("d.ftmap", kHead + "table: {widthCm: 5}\n")), YAML::InvalidNode);
}

// --- the bundled practice table ----------------------------------------------------------------

class PracticeTableTest : public testing::Test {
protected:
    // Runs before each test, so each one gets a freshly loaded map. If loading throws, googletest
    // reports a failure and skips the test body.
    void SetUp() override {
        map_.loadFtmap(std::filesystem::path(CORVIN_SOURCE_DIR) / "maps" / "practice_table.ftmap");
    }
    WorldMap map_;
};

TEST_F(PracticeTableTest, HasTableCourseAndWalls) {
    EXPECT_EQ(map_.widthCm, 240.0f);
    EXPECT_EQ(map_.heightCm, 120.0f);
    EXPECT_EQ(map_.lines().size(), 8u);
    // Five walls are stored in the document, and walls() adds the four border edges.
    EXPECT_EQ(map_.walls().size(), 5u + 4u);
}

TEST_F(PracticeTableTest, CourseIsAClosedLoopClearOfWalls) {
    const auto course = map_.lines();
    for (size_t i = 0; i < course.size(); ++i) {
        const auto& a = course[i];
        // The modulo pairs the last segment with the first, which is what makes the course a
        // closed loop.
        const auto& b = course[(i + 1) % course.size()];
        // Exact comparison means that neighbouring segments must give the same coordinates for
        // their shared corner in the document.
        EXPECT_EQ(a.x2, b.x1) << "segment " << i;
        EXPECT_EQ(a.y2, b.y1) << "segment " << i;
        // An 18 cm robot centred anywhere on the tape (half diagonal under 13 cm) touches no wall.
        for (float t = 0.0f; t <= 1.0f; t += 0.05f) {
            // Adding 0.05 repeatedly may miss 1 by a rounding error. The end point is checked
            // anyway, as the start of the next segment.
            const float x = a.x1 + (a.x2 - a.x1) * t;
            const float y = a.y1 + (a.y2 - a.y1) * t;
            EXPECT_TRUE(map_.isOnLine(x, y));
            EXPECT_GT(map_.distanceToNearestWall(x, y), 13.0f) << "(" << x << ", " << y << ")";
        }
    }
}

TEST_F(PracticeTableTest, StartPoseIsOnTheCourseHeadingAlongIt) {
    // At heading 0 this sensor is at (90, 30), still on the tape. The one with lateral 5 is at
    // (80, 35), beside it.
    const SensorOffset ahead{10, 0};
    EXPECT_TRUE(map_.isOnLine(80, 30));
    EXPECT_TRUE(map_.sensorIsOnLine(80, 30, 0.0f, ahead));
    EXPECT_FALSE(map_.sensorIsOnLine(80, 30, 0.0f, SensorOffset{0, 5}));
    EXPECT_TRUE(map_.isOnWall(120, 60));  // the island
}

}  // namespace
