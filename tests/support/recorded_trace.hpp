// Holds a run to a trace recorded earlier, line by line: records it anew instead when
// the environment variable `recordVariable` is set (only when a change of results is
// intended and reviewed), and otherwise reports the first line that differs, which
// is the one that explains the rest.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace corvin::test {

inline void expectRecordedTrace(const std::string& path, const std::vector<std::string>& actual,
                                const char* recordVariable, const std::string& fields) {
    if (std::getenv(recordVariable) != nullptr) {
        std::ofstream out(path);
        for (const auto& line : actual) {
            out << line << '\n';
        }
        GTEST_SKIP() << "recorded " << actual.size() << " lines to " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing trace " << path;
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) {
        expected.push_back(line);
    }
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(expected[i], actual[i]) << "first difference at line " << i << " (fields: " << fields << ")";
    }
}

}  // namespace corvin::test
