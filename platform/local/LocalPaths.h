// Where the local platform keeps its files: configuration, logs, and the
// runtime directory of the control socket and the single-instance lock.
//
// Run from a build tree, the defaults are the ones developers know:
// <executable>/../config, <executable>/../log (the log stays in the tree,
// not in the working directory) and $XDG_RUNTIME_DIR (else /tmp). A bare
// executable with no config/ beside its directory uses ./config and the
// working directory. Run from the installed location (the
// executable in the package's bin directory, /usr/bin), they follow the FHS:
// /etc/qorvane, /var/log/qorvane and /run/qorvane. In both cases
// QORVANE_CONFIG_DIR, QORVANE_LOG_DIR and QORVANE_RUN_DIR override them.
#ifndef QORVANE_PLATFORM_LOCAL_LOCALPATHS_H
#define QORVANE_PLATFORM_LOCAL_LOCALPATHS_H

#include "platform/local/StandInOnly.h"

#include <functional>
#include <string>

namespace vyx_platform {
namespace local {

struct localPaths {
    bool installed = false;  // the executable runs from the installed bin directory
    std::string configDir;   // configuration files
    std::string logDir;      // log files
    std::string runtimeDir;  // control socket and single-instance lock
};

// The FHS directories of an installed service (fixed at build time).
struct installLayout {
    std::string binDir;      // where the package puts the executables
    std::string configDir;   // e.g. /etc/qorvane
    std::string logDir;      // e.g. /var/log/qorvane
    std::string runtimeDir;  // e.g. /run/qorvane
};
const installLayout& builtInstallLayout();

// The decision itself, free of the process's state so that it can be
// tested: `exeDir` is the directory of the executable, `env` reads an
// environment variable (null or "" = unset), `isDir` tells whether a
// directory exists.
localPaths decidePaths(const std::string& exeDir, const installLayout& layout,
                       const std::function<const char*(const char*)>& env,
                       const std::function<bool(const std::string&)>& isDir);

// The paths of this process (environment read at each call).
localPaths processPaths();

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_LOCALPATHS_H
