// The qorvane command line: the options, the help text that describes them
// and the environment, and the check of the application name.
//
//   serviceCommandLine cmd;
//   if (parseServiceCommandLine(argc, argv, cmd) != 0) {
//       std::cerr << cmd.error << "\n";  // a usage error: exit 2
//   } else if (cmd.help) {
//       printServiceHelp(std::cout);       // exit 0
//   }
//
// The application name (-a) names the instance's log file, control socket,
// single-instance lock and systemd unit, so it is restricted to a safe set
// of characters (see isValidAppName).
#ifndef QORVANE_APP_SERVICEOPTIONS_H
#define QORVANE_APP_SERVICEOPTIONS_H

#include <ostream>
#include <string>

namespace vyx_service {

// What a command line asks for. Several flags may be set; the caller
// decides the order (help, then version, then check-config, then a start).
struct serviceCommandLine {
    bool help = false;         // -h, --help
    bool version = false;      // --version
    bool checkConfig = false;  // --check-config
    bool hasApp = false;       // -a was given (with a valid name)
    std::string appName;       // the value of -a
    std::string error;         // the usage error, when parsing failed
};

// Longest application name accepted.
constexpr size_t kMaxAppNameLength = 64;

// True when `name` is 1..kMaxAppNameLength characters of letters, digits,
// '.', '_' and '-', starting with a letter or a digit.
bool isValidAppName(const std::string& name);

// Parses the command line into `out`. 0 when it is well formed; 1 for a
// usage error (unknown option, missing or extra argument, invalid
// application name), with the reason in out.error.
int parseServiceCommandLine(int argc, char** argv, serviceCommandLine& out);

// The usage line and the option list (what a refused command line shows).
void printServiceUsage(std::ostream& out);

// The full help: usage, options, environment variables and exit codes.
void printServiceHelp(std::ostream& out);

}  // namespace vyx_service

#endif  // QORVANE_APP_SERVICEOPTIONS_H
