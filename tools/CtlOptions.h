// The qorvane-ctl command line: its options, its help (which lists the
// requests of the control socket) and the request line it sends.
//
//   ctlCommandLine cmd;
//   if (parseCtlCommandLine(argc, argv, cmd) != 0) { print cmd.error; exit 2; }
//   if (cmd.help) printCtlHelp(std::cout);
//   send(requestLine(cmd.request));
#ifndef QORVANE_TOOLS_CTLOPTIONS_H
#define QORVANE_TOOLS_CTLOPTIONS_H

#include <ostream>
#include <string>
#include <vector>

namespace vyx_service {

// One request of the control socket, as the help lists it.
struct ctlCommand {
    const char* name;     // the "cmd" member
    const char* example;  // a complete request line
    const char* effect;   // what it does
};

// The requests the service's control socket answers.
const std::vector<ctlCommand>& controlCommands();

struct ctlCommandLine {
    bool help = false;       // -h, --help
    bool version = false;    // --version
    std::string socketPath;  // -s, --socket ("" = derived from the application)
    std::string app;         // -a, --app ("" = the default application)
    std::string request;     // the one argument: a JSON object or a request name
    std::string error;       // the usage error, when parsing failed
};

// 0 when the command line is well formed (a request is required unless
// help or version is asked for); 1 for a usage error (unknown option,
// missing option value, no or several requests), the reason in out.error.
int parseCtlCommandLine(int argc, char** argv, ctlCommandLine& out);

// Usage, options, the requests of the control socket and the exit codes.
void printCtlHelp(std::ostream& out);

// The line sent for `request`: a JSON object as given; a bare request name
// (e.g. "status") as {"cmd":"status"}.
std::string requestLine(const std::string& request);

}  // namespace vyx_service

#endif  // QORVANE_TOOLS_CTLOPTIONS_H
