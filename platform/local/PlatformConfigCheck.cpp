// The platform configuration check: platform.xml read with the same parser,
// keys and limits as the stand-in's modules read it at start, plus the
// directories and files a start needs (point database, control socket,
// single-instance lock, logs). It creates nothing: a directory the service
// would create at start only has to be creatable by the running user.
#include "platform/PlatformConfigCheck.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <QSqlDatabase>
#include <QString>

#include "platform/CCommonConfigParse.h"
#include "platform/CFileUtil.h"
#include "platform/local/LocalPaths.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/PointDatabase.h"
#include "platform/sparkplug/SpbConfig.h"

namespace vyx_platform {
namespace {

struct intKey {
    const char* section;
    const char* key;
    long long min;
    long long max;
};

// Integer keys and the range a start takes without falling back to a
// default (or a maximum).
const intKey kIntKeys[] = {
    {"node", "domain_id", INT32_MIN, INT32_MAX},     {"node", "app_id", INT32_MIN, INT32_MAX},
    {"database", "port", INT32_MIN, INT32_MAX},      {"bus", "queue_limit", 1, INT32_MAX},
    {"datachange", "flush_ms", 1, INT32_MAX},        {"event", "history_limit", 1, INT32_MAX},
    {"simulator", "points_per_second", 0, 10000000}, {"simulator", "alarms_per_minute", 0, 60000},
    {"simulator", "events_per_minute", 0, 60000},    {"simulator", "tick_ms", 1, 1000},
};

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A directory the service must create files in.
void checkWritableDir(const std::string& what, const std::string& dir,
                      std::vector<std::string>& problems) {
    if (!isDirectory(dir)) {
        problems.push_back(dir + ": " + what + " directory does not exist");
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        problems.push_back(dir + ": " + what + " directory is not writable");
    }
}

// A directory the service creates when it is missing (the log directory:
// the file appender creates it): it is usable when it exists and is
// writable, or when the nearest directory that exists above it is writable.
// Nothing is created here.
void checkCreatableDir(const std::string& what, const std::string& dir,
                       std::vector<std::string>& problems) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            problems.push_back(dir + ": " + what + " directory is not a directory");
        } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            problems.push_back(dir + ": " + what + " directory is not writable");
        }
        return;
    }
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    do {
        parent = dirOf(parent);
    } while (parent != "/" && parent != "." && ::stat(parent.c_str(), &st) != 0);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::access(parent.c_str(), W_OK | X_OK) != 0) {
        problems.push_back(dir + ": " + what + " directory does not exist and cannot be created (" +
                           parent + " is not a writable directory)");
    }
}

}  // namespace

int checkPlatformConfig(const std::string& app, std::vector<std::string>& problems,
                        std::vector<std::string>& notes) {
    local::setAppName(app);  // names the default control socket
    const size_t before = problems.size();
    const std::string path = CFileUtil::getPathOfCfgFile("platform.xml", "platform");
    CCommonConfigParse parser;
    bool loaded = false;
    if (::access(path.c_str(), F_OK) != 0) {
        notes.push_back(path + ": absent, the defaults are used");
    } else if (parser.load(path) != 0) {
        problems.push_back(
            path + ": " +
            (::access(path.c_str(), R_OK) != 0 ? "not readable" : "not a valid XML document"));
    } else {
        loaded = true;
    }
    auto problem = [&](const std::string& section, const std::string& key,
                       const std::string& what) {
        problems.push_back(path + ": " + section + "/" + key + ": " + what);
    };
    if (loaded) {
        std::string text;
        for (const intKey& k : kIntKeys) {
            if (parser.getStringValue(k.section, k.key, text) != 0) continue;
            int value = 0;
            if (parser.getIntValue(k.section, k.key, value) != 0) {
                problem(k.section, k.key, "not an integer: \"" + text + "\"");
            } else if (value < k.min || value > k.max) {
                problem(k.section, k.key,
                        "outside " + std::to_string(k.min) + ".." + std::to_string(k.max) + ": " +
                            std::to_string(value));
            }
        }
        bool flag = false;
        if (parser.getStringValue("simulator", "enabled", text) == 0 &&
            parser.getBoolValue("simulator", "enabled", flag) != 0) {
            problem("simulator", "enabled",
                    "not a boolean (true/false/yes/no/1/0): \"" + text + "\"");
        }
        if (parser.getStringValue("node", "role", text) == 0 &&
            strcasecmp(text.c_str(), "master") != 0 && strcasecmp(text.c_str(), "slave") != 0 &&
            strcasecmp(text.c_str(), "none") != 0) {
            problem("node", "role", "not master, slave or none: \"" + text + "\"");
        }
        if (parser.getStringValue("simulator", "seed", text) == 0 && !text.empty()) {
            const size_t first = text.find_first_not_of(" \t\r\n");
            const size_t last = text.find_last_not_of(" \t\r\n");
            const std::string digits =
                first == std::string::npos ? "" : text.substr(first, last - first + 1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
                digits.size() > 19) {
                problem("simulator", "seed", "not a non-negative integer: \"" + text + "\"");
            }
        }
        sparkplug::spbConfig spb;
        std::vector<std::string> spbProblems;
        sparkplug::readSpbConfig(parser, spb, spbProblems);
        for (const std::string& p : spbProblems)
            problems.push_back(path + ": " + p);
        if (spb.enabled) {
            notes.push_back(path + ": Sparkplug B host " + spb.hostId + " on " + spb.host + ":" +
                            std::to_string(spb.port));
        }
    }

    // What a start opens or creates, wherever the settings put it.
    const std::string driver = local::pointDatabaseDriver();
    if (!QSqlDatabase::isDriverAvailable(QString::fromStdString(driver))) {
        problem("database", "driver", "Qt Sql driver not available: \"" + driver + "\"");
    } else if (driver == "QSQLITE") {
        const std::string db = local::pointDatabasePath();
        if (::access(db.c_str(), R_OK) != 0) {
            problem("database", "path", "point database not readable: " + db);
        }
    }
    const std::string socket = local::controlSocketPath();
    checkWritableDir("control socket (control/socket)", dirOf(socket), problems);
    const local::localPaths paths = local::processPaths();
    checkWritableDir("single-instance lock", paths.runtimeDir, problems);
    checkCreatableDir("log", paths.logDir, problems);
    return problems.size() == before ? 0 : 1;
}

}  // namespace vyx_platform
