/*
 * Chooses the configuration, log and runtime directories of the process. The rule itself takes the
 * environment and the directory test as functions, so it can run on made-up input; processPaths()
 * supplies the real ones. Each directory is settled on its own: a non-empty variable wins, then
 * the installed layout, then a fallback. No directory is created here.
 */
#include "platform/local/LocalPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#ifndef QORVANE_FHS_BINDIR
// Compared as text with the executable's resolved directory, so a build that overrides it needs
// the real path without a trailing slash.
#define QORVANE_FHS_BINDIR "/usr/bin"
#endif
#ifndef QORVANE_FHS_CONFDIR
#define QORVANE_FHS_CONFDIR "/etc/qorvane"
#endif
#ifndef QORVANE_FHS_LOGDIR
#define QORVANE_FHS_LOGDIR "/var/log/qorvane"
#endif
#ifndef QORVANE_FHS_RUNDIR
#define QORVANE_FHS_RUNDIR "/run/qorvane"
#endif

namespace vyx_platform {
namespace local {
namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directory of the running executable, symbolic links resolved ("" if unknown).
std::string executableDir() {
    char buf[PATH_MAX];
    // readlink() adds no terminator, hence the string is built from n.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    // An executable directly under "/" also gives "", which counts as unknown.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const char* readEnv(const char* name) {
    return std::getenv(name);
}

}  // namespace

const installLayout& builtInstallLayout() {
    static const installLayout layout{QORVANE_FHS_BINDIR, QORVANE_FHS_CONFDIR, QORVANE_FHS_LOGDIR,
                                      QORVANE_FHS_RUNDIR};
    return layout;
}

localPaths decidePaths(const std::string& exeDir, const installLayout& layout,
                       const std::function<const char*(const char*)>& env,
                       const std::function<bool(const std::string&)>& isDir) {
    auto set = [&env](const char* name) -> std::string {
        const char* v = env(name);
        // A variable set to "" is treated like one that is not set.
        return (v != nullptr && *v != '\0') ? std::string(v) : std::string();
    };
    localPaths p;
    p.installed = !exeDir.empty() && exeDir == layout.binDir;

    // A tree: the executable's parent holds config/ (a build tree).
    const bool tree = !p.installed && !exeDir.empty() && isDir(exeDir + "/../config");
    // From /work/bin the tree gives "/work/bin/../config"; the ".." is not resolved.
    p.configDir = set("QORVANE_CONFIG_DIR");
    if (p.configDir.empty()) {
        if (p.installed)
            p.configDir = layout.configDir;
        else if (tree)
            p.configDir = exeDir + "/../config";
        else
            p.configDir = "./config";
    }

    // Logs stay out of the working directory when the tree is known.
    p.logDir = set("QORVANE_LOG_DIR");
    if (p.logDir.empty())
        p.logDir = p.installed ? layout.logDir : (tree ? exeDir + "/../log" : ".");

    p.runtimeDir = set("QORVANE_RUN_DIR");
    if (p.runtimeDir.empty()) {
        const std::string xdg = set("XDG_RUNTIME_DIR");
        // An installed program ignores XDG_RUNTIME_DIR.
        p.runtimeDir = p.installed ? layout.runtimeDir : (xdg.empty() ? "/tmp" : xdg);
    }
    return p;
}

localPaths processPaths() {
    return decidePaths(executableDir(), builtInstallLayout(), readEnv, isDirectory);
}

}  // namespace local
}  // namespace vyx_platform
