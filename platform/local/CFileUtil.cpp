#include "platform/CFileUtil.h"

#include "platform/local/LocalPaths.h"

namespace vyx_platform {

std::string CFileUtil::configDir() {
    return local::processPaths().configDir;
}

std::string CFileUtil::getPathOfCfgFile(const std::string& name, const std::string& /*category*/) {
    return configDir() + "/" + name;
}

}  // namespace vyx_platform
