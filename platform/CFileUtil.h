// CFileUtil: where configuration files live.
#ifndef QORVANE_PLATFORM_CFILEUTIL_H
#define QORVANE_PLATFORM_CFILEUTIL_H

#include <string>

namespace vyx_platform {

class CFileUtil {
  public:
    // Full path of a configuration file: $QORVANE_CONFIG_DIR/<name> when the
    // variable is set, else <directory of the executable>/../config/<name>
    // when that directory exists, else ./config/<name>; an installed
    // executable (in the package's bin directory) uses /etc/qorvane/<name>
    // instead of the last two. Once the instance is named (setInstance, or
    // the application of StartLogSystem or of the system information) and
    // the directory <configuration directory>/<app>/ exists, a file present
    // there is taken from there instead: several instances of one node keep
    // their own qorvane.xml (metrics port) and share the rest. The category
    // is accepted and ignored. The file need not exist.
    static std::string getPathOfCfgFile(const std::string& name, const std::string& category);
    // The shared configuration directory used above.
    static std::string configDir();
    // Names the instance (the application) whose directory is looked at.
    static void setInstance(const std::string& app);
};

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_CFILEUTIL_H
