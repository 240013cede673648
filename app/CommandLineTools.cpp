#include "app/CommandLineTools.h"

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

bool hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

int checkConfig(const std::string& app) {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    const std::string qorvaneXml =
        vyx_platform::CFileUtil::getPathOfCfgFile("qorvane.xml", "platform");
    std::vector<redisSrvInfo> servers;
    std::string metricsListen;
    std::string why;
    int auditPeriod = kDefaultAuditPeriodSeconds;
    if (readRedisServers(qorvaneXml, servers, problems) == 0) {
        if (readMetricsListen(qorvaneXml, metricsListen, problems) == 0 &&
            checkMetricsListenSupport(metricsListen, why) != 0)
            problems.push_back(qorvaneXml + ": metrics/listen: " + why);
        readAuditPeriod(qorvaneXml, auditPeriod, problems);
    }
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

const int kUsageError = 2;

}  // namespace

int runCommandLineTool(int argc, char** argv) {
    serviceCommandLine cmd;
    const bool parsed = parseServiceCommandLine(argc, argv, cmd) == 0;
    if (parsed && cmd.help) {
        printServiceHelp(std::cout);
        return 0;
    }
    if (parsed && cmd.version) {
        std::cout << PROCESS_NAME << " " << QORVANE_VERSION << std::endl;
        return 0;
    }
    if (hasArgument(argc, argv, "--check-config")) {
        if (!parsed || !cmd.hasApp) {
            if (!parsed) std::cerr << PROCESS_NAME << " --check-config: " << cmd.error << std::endl;
            std::cerr << "usage: " << PROCESS_NAME << " --check-config -a <app>" << std::endl;
            return kUsageError;
        }
        return checkConfig(cmd.appName);
    }
    if (!parsed || !cmd.hasApp) {
        // The service's own refusal: the reason, the usage, the fixed line.
        if (!parsed) std::cerr << cmd.error << std::endl;
        printServiceUsage(std::cout);
        std::cerr << "解析启动参数失败" << std::endl;
        return kUsageError;
    }
    return -1;
}

}  // namespace vyx_service
