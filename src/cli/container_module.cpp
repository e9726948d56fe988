#include "container_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "output_file.h"

namespace {

// The module: beside the tool in the build tree, else where an installation
// puts it, REQUANT_INSTALLED_MODULE_DIR from the tool's own directory.
void* loadModule() {
    static void* module = nullptr;
    if (module != nullptr) return module;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string path = n > 0 ? std::string(exe, size_t(n)) : std::string("mpeg2requant");
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    const char* const name = "mpeg2requant_containers.so";
    std::string errors;
    for (const std::string& candidate : {dir + name, dir + REQUANT_INSTALLED_MODULE_DIR "/" + name}) {
        // Lazily: of libavformat's and libavcodec's thousands of functions the
        // path calls a few dozen, and binding them all up front costs time.
        module = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (module != nullptr) return module;
        errors += (errors.empty() ? "" : "; ") + std::string(dlerror());
    }
    fail("cannot load the container support: " + errors);
}

template <class F>
F entry(const char* name) {
    void* f = dlsym(loadModule(), name);
    if (f == nullptr) fail(std::string("cannot load the container support: ") + dlerror());
    return reinterpret_cast<F>(f);
}

bool bareVideo(const uint8_t* data, size_t size) {
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) ++zeros;
    return zeros >= 2 && zeros + 1 < size && data[zeros] == 1 && data[zeros + 1] != 0xBA;
}

}  // namespace

bool isContainer(const uint8_t* data, size_t size) {
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xBA) return true;
    if (syncEvery(data, size, 0, 188) || syncEvery(data, size, 4, 192)) return true;
    if (size == 0 || bareVideo(data, size)) return false;
    return entry<int (*)(const uint8_t*, size_t)>("mpeg2requantProbeContainer")(data, size) != 0;
}

int runContainer(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe) {
    using Run = int (*)(const ContainerRun*, const uint8_t*, size_t, SampleCutter*);
    return entry<Run>("mpeg2requantRunContainer")(&run, head, headSize, pipe);
}
