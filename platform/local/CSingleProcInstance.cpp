#include "platform/CSingleProcInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/PlatformLog.h"

namespace vyx_platform {
namespace {

// FNV-1a: stable across builds, so two binaries agree on the lock file.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

std::mutex g_lockMutex;
std::vector<int> g_heldLocks;  // descriptors kept open for the process's life

}  // namespace

bool CSingleProcInstance::hasInstanceRunning(const std::string& name, bool /*flag*/) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = (runtime != nullptr && *runtime != '\0') ? runtime : "/tmp";
    char file[64];
    std::snprintf(file, sizeof(file), "/qorvane-%016llx.lock",
                  static_cast<unsigned long long>(fnv1a(name)));
    const std::string path = dir + file;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Without the lock file we cannot tell; refusing is the safe answer.
        LOG_ERROR("无法打开单实例锁文件 %s: %s", path.c_str(), std::strerror(errno));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return true;
    }
    std::lock_guard<std::mutex> lock(g_lockMutex);
    g_heldLocks.push_back(fd);
    return false;
}

}  // namespace vyx_platform
