/*
 * Defines the command line once, as an option table that both the parser and the printed usage
 * build from, so an option added there is accepted and listed alike. Parsing turns the exceptions
 * of boost::program_options into a return code and a message, then applies the naming rule to the
 * application name. It decides nothing about precedence: the flags are only recorded for the
 * caller.
 */
#include "app/ServiceOptions.h"

#include <boost/program_options.hpp>

#include <exception>

#include "common/WebSrvConst.h"

namespace po = boost::program_options;

namespace vyx_service {
namespace {

po::options_description serviceOptions() {
    // The second number is the least width kept for the descriptions, here half of the line.
    po::options_description desc("usage", po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
    // Only "app" takes a value; the others are plain switches whose presence is counted after
    // parsing.
    desc.add_options()(
        "app,a", po::value<std::string>(),
        "application name of this instance: 1 to 64 letters, digits, '.', '_' or '-', "
        "starting with a letter or digit; names the log file, control socket and lock")(
        "help,h", "print this help and exit 0")("version",
                                                "print \"qorvane <version>\" and exit 0")(
        "check-config",
        "with -a: check qorvane.xml, platform.xml and the files and directories a start of the "
        "application needs, without creating anything or contacting Redis; exit 0 when usable, "
        "1 with one line per problem on standard error");
    return desc;
}

bool isNameChar(char c, bool first) {
    // Explicit ASCII ranges do not depend on the locale, and the bytes of a UTF-8 letter such as
    // "é" are refused.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // Punctuation is barred from the first place, so a name cannot look like an option or be "."
    // or "..", which matters because it becomes part of paths.
    return !first && (c == '.' || c == '_' || c == '-');
}

}  // namespace

bool isValidAppName(const std::string& name) {
    // The length counts bytes. Of the names "plant-1", "-plant" and "a/b" the first passes, the
    // second fails at index 0 and the third at index 1.
    if (name.empty() || name.size() > kMaxAppNameLength) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (!isNameChar(name[i], i == 0)) return false;
    }
    return true;
}

int parseServiceCommandLine(int argc, char** argv, serviceCommandLine& out) {
    // Starts from defaults so that a reused struct carries no flag or error over from an earlier
    // parse.
    out = serviceCommandLine();
    po::variables_map vm;
    try {
        // No positional arguments: a stray word is refused, not ignored.
        const po::positional_options_description none;
        // An unknown option, a missing value or a stray word throws here. The temporary option
        // table lives until the end of the statement, which spans both parsing and storing.
        po::store(
            po::command_line_parser(argc, argv).options(serviceOptions()).positional(none).run(),
            vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        out.error = e.what();
        return 1;
    } catch (...) {
        out.error = "未知错误";
        return 1;
    }
    // The flags are recorded before the name is checked, so they can be true although the function
    // returns 1. Callers have to test the return value first.
    out.help = vm.count("help") != 0;
    out.version = vm.count("version") != 0;
    out.checkConfig = vm.count("check-config") != 0;
    if (vm.count("app") != 0) {
        // A refused name stays in appName, but hasApp remains false; use appName only when hasApp
        // is set.
        out.appName = vm["app"].as<std::string>();
        if (!isValidAppName(out.appName)) {
            out.error = "invalid application name \"" + out.appName +
                        "\": 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or "
                        "digit";
            return 1;
        }
        out.hasApp = true;
    }
    return 0;
}

void printServiceUsage(std::ostream& out) {
    out << PROCESS_NAME << "[-h] | [-a app]" << std::endl;
    out << serviceOptions() << std::endl;
}

void printServiceHelp(std::ostream& out) {
    out << PROCESS_NAME << " feeds a web HMI through Redis with the live values, alarms and "
        << "events of this SCADA node." << std::endl;
    printServiceUsage(out);
    // The adjacent literals and PROCESS_NAME are joined by + into one string before << prints it,
    // since + binds tighter.
    out << "environment:\n"
           "  QORVANE_CONFIG_DIR  directory of qorvane.xml, platform.xml and\n"
           "                      log4cplus.properties (default /etc/qorvane when installed,\n"
           "                      else <executable>/../config, else ./config)\n"
           "  QORVANE_LOG_DIR     directory of the log file " +
               PROCESS_NAME +
               "-<app>.log (default\n"
               "                      /var/log/qorvane when installed, else <executable>/../log\n"
               "                      in a build tree)\n"
               "  QORVANE_RUN_DIR     directory of the control socket and the single-instance\n"
               "                      lock (default /run/qorvane when installed, else\n"
               "                      $XDG_RUNTIME_DIR, else /tmp)\n"
               "  XDG_RUNTIME_DIR     see QORVANE_RUN_DIR\n"
               "  An empty variable counts as unset.\n"
               "\n"
               "exit status:\n"
               "  0  stopped normally (SIGTERM, SIGINT or a quit request), or help, version,\n"
               "     usable configuration\n"
               "  1  the start failed (the log says why), or the configuration is not usable\n"
               "  2  usage error\n"
        << std::flush;
}

}  // namespace vyx_service
