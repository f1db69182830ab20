// What libverdal and a module built like `drive` put into their dynamic symbol
// tables: the HAL names bind across shared objects by name, the registries must
// be one per process (unique binding) and each fail-safe must stay private.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "corvin/foundation/types.hpp"
#include "corvin/hal/motor.hpp"
#include "corvin/hal/screen_render.hpp"

namespace {

// Demangled name -> nm symbol type, from `nm -DC <what>` on `path`.
std::multimap<std::string, char> dynamicSymbols(const std::string& path, const std::string& what) {
    // The single quotes keep a path with spaces in one piece for the shell. Errors from nm are
    // discarded, so a failed run simply yields no symbols; callers must check for an empty result
    // before trusting that a name is absent.
    const std::string command = "nm -DC " + what + " '" + path + "' 2>/dev/null";
    // pclose as the deleter closes the pipe and waits for nm on every way out. The deleter is not
    // run for a null pointer, so a failed popen needs no cleanup.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::multimap<std::string, char> symbols;
    if (!pipe) {
        return symbols;
    }
    // A line of more than 4095 characters arrives in pieces, so its name is stored cut short.
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        // "<16-digit address or blanks> <type> <name>"
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // Characters 0 to 15 are the address, 17 the type, and the name starts at 19:
        // "0000000000001a40 T foo" gives foo with type T. Undefined symbols have blanks for the
        // address, so the same columns fit. Testing the size first keeps the indexing in bounds.
        if (text.size() > 19 && text[16] == ' ' && text[18] == ' ') {
            // Several symbols can demangle to one name, such as the variants of a constructor,
            // hence a multimap.
            symbols.emplace(text.substr(19), text[17]);
        }
    }
    return symbols;
}

// Case-sensitive search through all the names, for checks where the full demangled name is not
// known.
bool hasSymbolContaining(const std::multimap<std::string, char>& symbols, const std::string& part) {
    for (const auto& [name, type] : symbols) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Needs the exact demangled name and returns '-' when it is missing. If several entries share the
// name, the type of one of them is returned.
char typeOf(const std::multimap<std::string, char>& symbols, const std::string& name) {
    const auto it = symbols.find(name);
    return it == symbols.end() ? '-' : it->second;
}

TEST(HalExports, LibverdalExportsTheHalNamesAndUniqueRegistries) {
    const auto symbols = dynamicSymbols(CORVIN_VERDAL_PATH, "--defined-only");
    ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << CORVIN_VERDAL_PATH;

    for (const char* cls : {"analog::AnalogSensor", "digital::DigitalSensor", "motor::Motor", "servo::Servo"}) {
        const std::string registry = std::string("corvin::hal::") + cls + "::registry_";
        SCOPED_TRACE(registry);
        // 'u' marks a unique global symbol, of which the dynamic loader uses one definition in the
        // whole process. The guard variable has to be unique as well, or another shared object
        // could construct the same registry again.
        EXPECT_EQ(typeOf(symbols, registry), 'u');
        EXPECT_EQ(typeOf(symbols, "guard variable for " + registry), 'u');
    }
    // The renderer lives behind an exported function, not in a header: no module
    // can bind a copy of its own.
    EXPECT_EQ(typeOf(symbols, "corvin::hal::screen_render::ScreenRender::instance()::writer"), '-');

    // These strings must match nm's demangled spelling exactly, down to "const&" and the expanded
    // std::string type. Changing a parameter type therefore means changing the entry here.
    for (const char* name : {
             "corvin::hal::motor::Motor::Motor(int, bool, corvin::foundation::MotorCalibration const&)",
             "corvin::hal::motor::Motor::disableAll()",
             "corvin::hal::motor::Motor::enableAll()",
             "corvin::hal::motor::Motor::registerMotorPort(int)",
             "corvin::hal::motor::Motor::setVelocity(int)",
             "corvin::hal::motor::Motor::setSimulatedBemfResponse(int, double)",
             "corvin::hal::imu::IMU::IMU()",
             "corvin::hal::imu::IMU::read(float*, float*, float*)",
             "corvin::hal::analog::AnalogSensor::AnalogSensor(int)",
             "corvin::hal::analog::AnalogSensor::read() const",
             "corvin::hal::digital::DigitalSensor::DigitalSensor(int)",
             "corvin::hal::digital::DigitalSensor::read() const",
             "corvin::hal::servo::Servo::setPosition(float)",
             "corvin::hal::servo::Servo::fullyDisableAll()",
             "corvin::hal::screen_render::ScreenRender::ScreenRender()",
             "corvin::hal::screen_render::ScreenRender::instance()",
             "corvin::hal::screen_render::ScreenRender::sendState(std::__cxx11::basic_string<char, "
             "std::char_traits<char>, std::allocator<char> > const&)",
             "nimbat_platform_heartbeat_publish",
         }) {
        // 'T' is a global function in the text section. An inline definition would show up as
        // weak, 'W', and fail.
        EXPECT_EQ(typeOf(symbols, name), 'T') << name;
    }
    // Only presence matters for the flag, the typeinfo and the vtables, so whichever symbol type
    // nm reports is accepted.
    EXPECT_NE(typeOf(symbols, "corvin::hal::imu::IMU::imuInstanceCreated"), '-');
    for (const char* cls : {"motor::IMotor", "motor::Motor", "imu::IIMU", "imu::IMU", "analog::AnalogSensor"}) {
        EXPECT_NE(typeOf(symbols, std::string("typeinfo for corvin::hal::") + cls), '-') << cls;
    }
    for (const char* cls : {"motor::Motor", "imu::IMU", "analog::AnalogSensor"}) {
        EXPECT_NE(typeOf(symbols, std::string("vtable for corvin::hal::") + cls), '-') << cls;
    }

    // Both spellings are needed because the search is case-sensitive: one for the namespace, one
    // for names written in capitals.
    EXPECT_FALSE(hasSymbolContaining(symbols, "failsafe"));
    EXPECT_FALSE(hasSymbolContaining(symbols, "FailSafe"));
    EXPECT_FALSE(hasSymbolContaining(symbols, "claimPortOrWarn"));
}

TEST(HalExports, AModuleWithItsOwnFailSafeDefinesOnlyTheRegistry) {
    const auto defined = dynamicSymbols(CORVIN_DRIVE_LIKE_PATH, "--defined-only");
    // Without this an empty symbol list would pass the loop below without checking anything.
    ASSERT_FALSE(defined.empty()) << CORVIN_DRIVE_LIKE_PATH;
    EXPECT_EQ(typeOf(defined, "corvin::hal::motor::Motor::registry_"), 'u');
    EXPECT_EQ(typeOf(defined, "guard variable for corvin::hal::motor::Motor::registry_"), 'u');
    for (const auto& [name, type] : defined) {
        // The second test catches names with a prefix in front, such as "guard variable for
        // corvin::hal::...".
        const bool halName = name.rfind("corvin::hal::", 0) == 0 || name.find(" corvin::hal::") != std::string::npos;
        if (halName) {
            EXPECT_THAT(name, ::testing::HasSubstr("registry_")) << "defines a HAL name: " << name;
        }
        EXPECT_EQ(name.find("failsafe"), std::string::npos) << name;
        EXPECT_EQ(name.find("FailSafe"), std::string::npos) << name;
    }
    const auto undefined = dynamicSymbols(CORVIN_DRIVE_LIKE_PATH, "--undefined-only");
    // disableAll must be an open reference, to be bound from the platform library, and not a copy
    // inside the module.
    EXPECT_NE(typeOf(undefined, "corvin::hal::motor::Motor::disableAll()"), '-');
    EXPECT_FALSE(hasSymbolContaining(undefined, "platform::mock"));  // any platform library can serve it
}

// Loaded like an extension module (local scope), the module still shares this
// process's registries and binds the HAL names to libverdal's.
TEST(HalExports, AModuleLoadedLaterSharesTheRegistries) {
    // RTLD_NOW resolves the functions at load time, so a missing HAL name fails here and not at
    // its first call. RTLD_LOCAL keeps the module's names out of the global scope, so a shared
    // registry has to come from the unique binding.
    void* module = dlopen(CORVIN_DRIVE_LIKE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using PortQuery = int (*)(int);
    using Query = int (*)();
    // The entry points are extern "C", so dlsym finds them by their plain names.
    auto claimed = reinterpret_cast<PortQuery>(dlsym(module, "drive_like_motor_port_claimed"));
    auto registry = reinterpret_cast<void* (*)()>(dlsym(module, "drive_like_motor_registry"));
    auto watching = reinterpret_cast<Query>(dlsym(module, "drive_like_fail_safe_watching"));
    auto switchedOff = reinterpret_cast<Query>(dlsym(module, "drive_like_fail_safe_switched_off"));
    ASSERT_TRUE(claimed && registry && watching && switchedOff);

    // Equal addresses show that both sides use the same object, not two registries with equal
    // contents.
    EXPECT_EQ(registry(), static_cast<void*>(&corvin::hal::motor::Motor::registry_));
    corvin::foundation::MotorCalibration c;
    c.ticks_to_rad = 0.01;
    {
        corvin::hal::motor::Motor motor(2, false, c);
        // The motor is constructed on this side and the claim is seen through the module; leaving
        // the scope must release it for both.
        EXPECT_EQ(claimed(2), 1);
    }
    EXPECT_EQ(claimed(2), 0);
    // These ask the module's private fail-safe, not libverdal's. It is already watching, and
    // destroying a motor does not count as a switch-off.
    EXPECT_EQ(watching(), 1);
    EXPECT_EQ(switchedOff(), 0);
    // Never closed: its fail-safe stays until exit, as an extension module's does.
}

}  // namespace
