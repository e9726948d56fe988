#include "check.h"

#include <vector>

namespace check {
namespace {

struct TestEntry {
    const char* group;
    const char* name;
    TestFunction function;
};

std::vector<TestEntry>& Registry() {
    static std::vector<TestEntry> tests;
    return tests;
}

int g_failures = 0;

}  // namespace

Registrar::Registrar(const char* group, const char* name, TestFunction function) {
    Registry().push_back({group, name, function});
}

void Fail(const char* file, int line, const std::string& message) {
    ++g_failures;
    std::printf("  %s:%d: %s\n", file, line, message.c_str());
    std::fflush(stdout);
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

int RunGroup(const std::string& group) {
    int failedTests = 0;
    int ran = 0;
    for (const TestEntry& test : Registry()) {
        if (group != test.group) continue;
        ++ran;
        std::printf("[ RUN  ] %s.%s\n", test.group, test.name);
        std::fflush(stdout);
        const int before = g_failures;
        test.function();
        const bool passed = g_failures == before;
        if (!passed) ++failedTests;
        std::printf("[ %s ] %s.%s\n", passed ? " OK " : "FAIL", test.group, test.name);
        std::fflush(stdout);
    }
    if (ran == 0) {
        std::printf("no tests in group '%s'\n", group.c_str());
        return 1;
    }
    std::printf("%d of %d tests in '%s' failed\n", failedTests, ran, group.c_str());
    return failedTests;
}

}  // namespace check
