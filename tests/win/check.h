// A small test harness for the Windows test program: named tests in groups,
// non-fatal CHECKs and fatal REQUIREs, failures reported with their place.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace check {

using TestFunction = void (*)();

struct Registrar {
    Registrar(const char* group, const char* name, TestFunction function);
};

// Runs the tests of one group; returns the number of failed tests.
int RunGroup(const std::string& group);

void Fail(const char* file, int line, const std::string& message);
std::string Hex(HRESULT hr);

}  // namespace check

#define WIN_TEST(group, name)                                                         \
    static void group##_##name();                                                     \
    static const check::Registrar group##_##name##_registrar(#group, #name, group##_##name); \
    static void group##_##name()

#define CHECK(cond) \
    ((cond) ? true : (check::Fail(__FILE__, __LINE__, "CHECK(" #cond ") failed"), false))

#define CHECK_HR(expr, expected)                                                                        \
    [&] {                                                                                               \
        const HRESULT actual_ = (expr);                                                                 \
        const HRESULT expected_ = (expected);                                                           \
        if (actual_ == expected_) return true;                                                          \
        check::Fail(__FILE__, __LINE__,                                                                 \
                    std::string(#expr " gave ") + check::Hex(actual_) + ", expected " + check::Hex(expected_)); \
        return false;                                                                                   \
    }()

#define REQUIRE(cond)        \
    do {                     \
        if (!CHECK(cond)) return; \
    } while (0)

#define REQUIRE_HR(expr, expected)            \
    do {                                      \
        if (!CHECK_HR(expr, expected)) return; \
    } while (0)
