#include "platform/CSingleProcInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/PlatformLog.h"
#include "platform/local/LocalPaths.h"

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

struct heldLock {
    int fd;
    std::string path;
};

std::mutex g_lockMutex;
std::vector<heldLock> g_heldLocks;  // kept open for the process's life; guarded by g_lockMutex

// At exit the lock files are removed while still locked. A process that
// opened the file just before may then lock the removed file: it notices
// (the path no longer names its file) and tries again on a fresh one.
void removeLockFiles() {
    std::lock_guard<std::mutex> lock(g_lockMutex);
    for (const heldLock& held : g_heldLocks) {
        ::unlink(held.path.c_str());
        ::close(held.fd);
    }
    g_heldLocks.clear();
}

// True when `fd` is the file that `path` names now.
bool stillNamed(int fd, const std::string& path) {
    struct stat byFd {};
    struct stat byPath {};
    return ::fstat(fd, &byFd) == 0 && ::stat(path.c_str(), &byPath) == 0 &&
           byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

}  // namespace

bool CSingleProcInstance::hasInstanceRunning(const std::string& name, bool /*flag*/) {
    const std::string dir = local::processPaths().runtimeDir;
    char file[64];
    std::snprintf(file, sizeof(file), "/qorvane-%016llx.lock",
                  static_cast<unsigned long long>(fnv1a(name)));
    const std::string path = dir + file;
    for (int attempt = 0; attempt < 10; ++attempt) {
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
        if (!stillNamed(fd, path)) {
            ::close(fd);  // removed by the instance that just ended: try the new file
            continue;
        }
        std::lock_guard<std::mutex> lock(g_lockMutex);
        if (g_heldLocks.empty()) std::atexit(removeLockFiles);
        g_heldLocks.push_back({fd, path});
        return false;
    }
    LOG_ERROR("单实例锁文件 %s 反复被删除，无法加锁", path.c_str());
    return true;
}

}  // namespace vyx_platform
