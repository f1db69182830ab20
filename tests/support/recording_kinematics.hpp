#pragma once
// A kinematics double for drive and motion tests: records every call in order, the
// commands and time steps it receives, and answers with configurable values.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvin/kinematics/kinematics.hpp"

namespace corvin::testing {

class RecordingKinematics : public kinematics::IKinematics {
public:
    struct PowerCommand {
        foundation::ChassisVelocity direction;
        int powerPercent = 0;
    };

    // Answers.
    std::size_t wheels = 2;
    foundation::ChassisVelocity estimate{};
    kinematics::CommandResult result{};
    bool lateral = false;
    double wheelRadius = 0.03;
    std::vector<hal::motor::Motor*> motors;
    // When set, applyCommand / estimateState throw std::runtime_error with this text.
    std::string applyCommandError;
    std::string estimateError;
    // Called from the destructor (lets a test see when an owner destroys it).
    std::function<void()> onDestroy;
    // Called from hardStop(), after the call is recorded.
    std::function<void()> onHardStop;

    // Records.
    mutable std::vector<std::string> calls;
    std::vector<foundation::ChassisVelocity> commands;
    std::vector<double> dts;
    std::vector<PowerCommand> powerCommands;

    ~RecordingKinematics() override {
        if (onDestroy)
            onDestroy();
    }

    std::size_t wheelCount() const override {
        calls.push_back("wheelCount");
        return wheels;
    }
    kinematics::CommandResult applyCommand(const foundation::ChassisVelocity& command, double dt) override {
        calls.push_back("applyCommand");
        if (!applyCommandError.empty())
            throw std::runtime_error(applyCommandError);
        commands.push_back(command);
        dts.push_back(dt);
        return result;
    }
    foundation::ChassisVelocity estimateState() override {
        calls.push_back("estimateState");
        if (!estimateError.empty())
            throw std::runtime_error(estimateError);
        return estimate;
    }
    void hardStop() override {
        calls.push_back("hardStop");
        if (onHardStop)
            onHardStop();
    }
    bool supportsLateralMotion() const override {
        calls.push_back("supportsLateralMotion");
        return lateral;
    }
    double getWheelRadius() const override {
        calls.push_back("getWheelRadius");
        return wheelRadius;
    }
    std::vector<hal::motor::Motor*> getMotors() override {
        calls.push_back("getMotors");
        return motors;
    }
    void applyPowerCommand(const foundation::ChassisVelocity& direction, int powerPercent) override {
        calls.push_back("applyPowerCommand");
        powerCommands.push_back({direction, powerPercent});
    }
};

}  // namespace corvin::testing
