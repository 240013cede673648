#include "platform/CFileUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace vyx_platform {
namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string executableDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string CFileUtil::configDir() {
    const char* env = std::getenv("QORVANE_CONFIG_DIR");
    if (env != nullptr && *env != '\0') return env;
    const std::string exeDir = executableDir();
    if (!exeDir.empty() && isDirectory(exeDir + "/../config")) return exeDir + "/../config";
    return "./config";
}

std::string CFileUtil::getPathOfCfgFile(const std::string& name, const std::string& /*category*/) {
    return configDir() + "/" + name;
}

}  // namespace vyx_platform
