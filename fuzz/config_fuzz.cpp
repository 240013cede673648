// qorvane.xml and platform.xml: the same text is read as both files.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/RedisSrvInfo.h"
#include "manager/RedisConfig.h"
#include "platform/PlatformConfigCheck.h"

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/qorvane-config-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    // Copies the path, because dir points into the local array tmpl, which ends with this
    // function.
    g_dir = dir;
    ::setenv("QORVANE_CONFIG_DIR", dir, 1);
    ::setenv("QORVANE_LOG_DIR", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"/qorvane.xml", "/platform.xml"}) {
        // Each stream closes at the end of its loop round, so the text is flushed before the
        // readers open the files; trunc drops what a longer earlier input left.
        std::ofstream out(g_dir + name, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::vector<vyx_service::redisSrvInfo> servers;
    std::vector<std::string> problems;
    vyx_service::readRedisServers(g_dir + "/qorvane.xml", servers, problems);
    std::string listen;
    vyx_service::readMetricsListen(g_dir + "/qorvane.xml", listen, problems);
    std::vector<std::string> notes;
    // Takes no path: platform.xml is found through QORVANE_CONFIG_DIR, set during initialization.
    // Reported problems are not inspected, since malformed input is expected here.
    vyx_platform::checkPlatformConfig("fuzz", problems, notes);
    return 0;
}
