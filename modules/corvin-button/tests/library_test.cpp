// libknop as it is shipped: it binds the digital sensor from whichever platform
// library is loaded globally and names none itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the command through the shell and returns its standard output; standard error is included
// only where the command adds 2>&1. The exit status is dropped and a failed popen gives an empty
// string, so callers can judge by the text alone.
std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    if (!pipe) {
        return output;
    }
    char buffer[4096];
    // A line longer than 4095 characters arrives in pieces, which appending joins again.
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        output += buffer;
    }
    return output;
}

TEST(ButtonLibrary, NeedsTheFoundationButNoPlatformLibrary) {
    const std::string needed = commandOutput(std::string("readelf -d '") + CORVIN_KNOP_PATH + "' 2>&1");
    // The positive match also proves that readelf printed something: on empty output the Not would
    // hold by itself.
    EXPECT_THAT(needed, AllOf(HasSubstr("[libcorvin-foundation.so]"), Not(HasSubstr("verdal"))));
}

TEST(ButtonLibrary, ExportsTheButtonAndLeavesTheDigitalSensorToTheLoader) {
    const std::string defined = commandOutput(std::string("nm -DC --defined-only '") + CORVIN_KNOP_PATH + "'");
    EXPECT_THAT(defined, HasSubstr("corvin::button::Button::instance()"));
    EXPECT_THAT(defined, HasSubstr("corvin::button::Button::waitForButtonPress() const"));
    // The port registry is defined as a unique symbol, one per process (see corvin/hal/export.hpp).
    EXPECT_THAT(defined, HasSubstr(" u corvin::hal::digital::DigitalSensor::registry_"));
    // Each name stops at the parenthesis, so a definition with any parameter list fails the check.
    for (const char* function :
         {"DigitalSensor::DigitalSensor(", "DigitalSensor::~DigitalSensor(", "DigitalSensor::read("}) {
        EXPECT_THAT(defined, Not(HasSubstr(function)));
    }

    // Absence above could also mean that the library never uses these functions; listed as
    // undefined, they are left for the loader to bind.
    const std::string undefined = commandOutput(std::string("nm -DC --undefined-only '") + CORVIN_KNOP_PATH + "'");
    EXPECT_THAT(undefined, HasSubstr("corvin::hal::digital::DigitalSensor::DigitalSensor(int)"));
    EXPECT_THAT(undefined, HasSubstr("corvin::hal::digital::DigitalSensor::~DigitalSensor()"));
    EXPECT_THAT(undefined, HasSubstr("corvin::hal::digital::DigitalSensor::read() const"));
}

TEST(ButtonLibrary, LoadsOnlyAfterAPlatformLibraryIsLoadedGlobally) {
    const std::string probe = std::string("'") + CORVIN_LOAD_PROBE + "' ";
    EXPECT_THAT(commandOutput(probe + "'" + CORVIN_KNOP_PATH + "' 2>&1"),
                AllOf(HasSubstr("undefined symbol"), HasSubstr("DigitalSensor")));
    // The probe loads its arguments in order, so the platform library must come first. Standard
    // error is dropped because the comparison is exact.
    EXPECT_EQ(commandOutput(probe + "'" + CORVIN_VERDAL_PATH + "' '" + CORVIN_KNOP_PATH + "' 2>/dev/null"), "loaded\n");
}

}  // namespace
