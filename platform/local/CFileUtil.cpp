#include "platform/CFileUtil.h"

#include <sys/stat.h>

#include "platform/local/LocalPaths.h"
#include "platform/local/LocalPlatform.h"

namespace vyx_platform {

std::string CFileUtil::configDir() {
    return local::processPaths().configDir;
}

std::string CFileUtil::getPathOfCfgFile(const std::string& name, const std::string& /*category*/) {
    const std::string shared = configDir();
    const std::string app = local::appName();
    // An application name never holds '/' or starts with '.' (checked at
    // start); the test keeps a stray name from leaving the directory.
    if (!app.empty() && app.find('/') == std::string::npos && app[0] != '.') {
        const std::string own = shared + "/" + app + "/" + name;
        struct stat st {};
        if (::stat(own.c_str(), &st) == 0) return own;
    }
    return shared + "/" + name;
}

void CFileUtil::setInstance(const std::string& app) {
    local::setAppName(app);
}

}  // namespace vyx_platform
