/*
 * Answers the command lines that do not start the service and returns -1 for one that does. The
 * line is parsed once and the requests are tried in the order help, version, configuration check,
 * usage error, so the earlier one wins when several are given. The configuration check collects
 * its findings in one list that the readers append to, and prints them together at the end.
 * Metrics and audit settings are looked at only after the Redis server list was accepted.
 */
#include "app/CommandLineTools.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/MetricsListenSupport.h"
#include "app/ServiceOptions.h"
#include "common/WebSrvConst.h"
#include "manager/RedisConfig.h"
#include "platform/CFileUtil.h"
#include "platform/PlatformConfigCheck.h"

#ifndef QORVANE_VERSION
#error "QORVANE_VERSION must be defined by the build"
#endif

namespace vyx_service {
namespace {

// Looks at the raw words because a failed parse may leave the parsed flags unset, and the caller
// still has to know which usage text fits.
bool hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

// The port of a "host:port" metrics address ("" when there is none).
std::string portOf(const std::string& listen) {
    // The last colon is the one before the port, also in a bracketed IPv6 address: "[::1]:9464"
    // gives "9464".
    const size_t colon = listen.rfind(':');
    return colon == std::string::npos ? std::string() : listen.substr(colon + 1);
}

// Every other instance's qorvane.xml on this node: the shared file (when
// this instance has its own) and <configuration directory>/<app>/qorvane.xml
// of every other application directory.
std::vector<std::string> otherInstanceConfigs(const std::string& own) {
    std::vector<std::string> out;
    const std::string shared = vyx_platform::CFileUtil::configDir();
    if (own != shared + "/qorvane.xml" && ::access((shared + "/qorvane.xml").c_str(), F_OK) == 0)
        out.push_back(shared + "/qorvane.xml");
    DIR* dir = ::opendir(shared.c_str());
    // A directory that cannot be listed is not reported; the result is then at most the shared
    // file.
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        // Skips "." and ".." along with hidden entries.
        if (e->d_name[0] == '.') continue;
        const std::string path = shared + "/" + e->d_name + "/qorvane.xml";
        // Entries are not tested for being directories: below a plain file such as platform.xml
        // the path does not exist, so access() rejects it. The instance's own file is excluded by
        // comparing the path text.
        if (path != own && ::access(path.c_str(), F_OK) == 0) out.push_back(path);
    }
    ::closedir(dir);
    // readdir gives no particular order; sorting keeps the messages the same from run to run.
    std::sort(out.begin(), out.end());
    return out;
}

// A metrics port that another instance's configuration also uses: the
// second instance to start could not listen.
void checkMetricsPortShared(const std::string& own, const std::string& listen,
                            std::vector<std::string>& problems) {
    const std::string port = portOf(listen);
    if (port.empty()) return;
    for (const std::string& other : otherInstanceConfigs(own)) {
        std::string otherListen;
        std::vector<std::string> ignored;  // that instance's own check reports them
        // Another instance with metrics off has an empty port, which cannot equal the non-empty
        // one here, so it is passed over like an unreadable file.
        if (readMetricsListen(other, otherListen, ignored) != 0 || portOf(otherListen) != port)
            continue;
        problems.push_back(own + ": metrics/listen: port " + port +
                           " is also the metrics port of " + other + " (" + otherListen +
                           "); give each instance its own port in <configuration "
                           "directory>/<app>/qorvane.xml");
    }
}

int checkConfig(const std::string& app) {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    // The instance's own directory, when present, holds its files.
    vyx_platform::CFileUtil::setInstance(app);
    // Resolved after setInstance(), since the instance decides which directory the file comes
    // from.
    const std::string qorvaneXml =
        vyx_platform::CFileUtil::getPathOfCfgFile("qorvane.xml", "platform");
    std::vector<redisSrvInfo> servers;
    std::string metricsListen;
    std::string why;
    int auditPeriod = kDefaultAuditPeriodSeconds;
    if (readRedisServers(qorvaneXml, servers, problems) == 0) {
        if (readMetricsListen(qorvaneXml, metricsListen, problems) == 0) {
            if (checkMetricsListenSupport(metricsListen, why) != 0)
                problems.push_back(qorvaneXml + ": metrics/listen: " + why);
            else
                checkMetricsPortShared(qorvaneXml, metricsListen, problems);
        }
        readAuditPeriod(qorvaneXml, auditPeriod, problems);
    }
    // Runs even when qorvane.xml had errors, so one run reports the problems of both files.
    vyx_platform::checkPlatformConfig(app, problems, notes);
    for (const std::string& note : notes)
        std::cout << note << std::endl;
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            std::cerr << problem << std::endl;
        return 1;
    }
    std::cout << qorvaneXml << ": " << servers.size() << " Redis server(s), metrics "
              << (metricsListen.empty() ? "off" : "on " + metricsListen) << ", audit "
              << (auditPeriod == 0 ? std::string("off")
                                   : "every " + std::to_string(auditPeriod) + " s")
              << std::endl;
    std::cout << "configuration of " << app << " is usable" << std::endl;
    return 0;
}

// Differs from the 1 that checkConfig returns, so a script can tell a mistyped command from a bad
// configuration.
const int kUsageError = 2;

}  // namespace

int runCommandLineTool(int argc, char** argv) {
    serviceCommandLine cmd;
    const bool parsed = parseServiceCommandLine(argc, argv, cmd) == 0;
    // Requires a successful parse because the help flag can be set even when the parse fails: "-h
    // -a ../x" is a usage error with exit code 2, not a request for help.
    if (parsed && cmd.help) {
        printServiceHelp(std::cout);
        return 0;
    }
    if (parsed && cmd.version) {
        std::cout << PROCESS_NAME << " " << QORVANE_VERSION << std::endl;
        return 0;
    }
    if (hasArgument(argc, argv, "--check-config")) {
        // Without -a the line parses but names no application, so just the usage line is printed;
        // a reason exists only after a failed parse.
        if (!parsed || !cmd.hasApp) {
            if (!parsed) std::cerr << PROCESS_NAME << " --check-config: " << cmd.error << std::endl;
            std::cerr << "usage: " << PROCESS_NAME << " --check-config -a <app>" << std::endl;
            return kUsageError;
        }
        return checkConfig(cmd.appName);
    }
    // An empty command line ends here too: it parses, has no application and therefore gets the
    // usage without a reason.
    if (!parsed || !cmd.hasApp) {
        // The service's own refusal: the reason, the usage, the fixed line.
        if (!parsed) std::cerr << cmd.error << std::endl;
        printServiceUsage(std::cout);
        std::cerr << "解析启动参数失败" << std::endl;
        return kUsageError;
    }
    // The parsed result is dropped; CWebSrvApp parses the same arguments again when it starts.
    return -1;
}

}  // namespace vyx_service
