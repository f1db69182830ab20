#pragma once
// A program's own C++ global locale with a decimal comma and digit grouping (as
// std::locale::global(std::locale("")) gives under a German locale): 1000.5 is
// written "1.000,5". GlobalCommaLocale sets it for a scope and restores the
// previous global locale afterwards.

#include <locale>
#include <string>

namespace corvin::testing {

struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class GlobalCommaLocale {
public:
    GlobalCommaLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaDecimals))) {}
    ~GlobalCommaLocale() { std::locale::global(previous_); }
    GlobalCommaLocale(const GlobalCommaLocale&) = delete;
    GlobalCommaLocale& operator=(const GlobalCommaLocale&) = delete;

private:
    std::locale previous_;
};

}  // namespace corvin::testing
