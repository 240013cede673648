#include "app/CommandLineTools.h"

#include <boost/program_options.hpp>

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/WebSrvConst.h"
#include "manager/RedisConfig.h"
#include "platform/CFileUtil.h"
#include "platform/PlatformConfigCheck.h"

#ifndef QORVANE_VERSION
#error "QORVANE_VERSION must be defined by the build"
#endif

namespace po = boost::program_options;

namespace vyx_service {
namespace {

bool hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

int checkConfig(int argc, char** argv) {
    std::string app;
    try {
        po::options_description desc("check-config");
        desc.add_options()("check-config", "")("app,a", po::value<std::string>(&app));
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << PROCESS_NAME << " --check-config: " << e.what() << std::endl;
        std::cerr << "usage: " << PROCESS_NAME << " --check-config -a <app>" << std::endl;
        return 2;
    }
    if (app.empty()) {
        std::cerr << "usage: " << PROCESS_NAME << " --check-config -a <app>" << std::endl;
        return 2;
    }
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    const std::string qorvaneXml =
        vyx_platform::CFileUtil::getPathOfCfgFile("qorvane.xml", "platform");
    std::vector<redisSrvInfo> servers;
    std::string metricsListen;
    if (readRedisServers(qorvaneXml, servers, problems) == 0)
        readMetricsListen(qorvaneXml, metricsListen, problems);
    vyx_platform::checkPlatformConfig(app, problems, notes);
    for (const std::string& note : notes)
        std::cout << note << std::endl;
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            std::cerr << problem << std::endl;
        return 1;
    }
    std::cout << qorvaneXml << ": " << servers.size() << " Redis server(s), metrics "
              << (metricsListen.empty() ? "off" : "on " + metricsListen) << std::endl;
    std::cout << "configuration of " << app << " is usable" << std::endl;
    return 0;
}

}  // namespace

int runCommandLineTool(int argc, char** argv) {
    if (hasArgument(argc, argv, "--version")) {
        std::cout << PROCESS_NAME << " " << QORVANE_VERSION << std::endl;
        return 0;
    }
    if (hasArgument(argc, argv, "--check-config")) return checkConfig(argc, argv);
    return -1;
}

}  // namespace vyx_service
