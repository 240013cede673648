/*
 * Turns the command line of the control tool into a request to send, and prints its help.
 * parseCtlCommandLine fills the options and the single request, or leaves a reason in the error
 * field and returns 1. requestLine then widens a bare name into a JSON object. The command table
 * serves the help only: neither parsing nor requestLine looks a name up in it, so an unlisted name
 * is passed on as well.
 */
#include "tools/CtlOptions.h"

#include <getopt.h>

namespace vyx_service {

const std::vector<ctlCommand>& controlCommands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The help prints the entries in this order.
    static const std::vector<ctlCommand> commands = {
        {"status", R"({"cmd":"status"})",
         "the process: running, role, message bus drops, each writer's Redis connection and "
         "state; exit 1 when a writer has been without Redis for the alert time (10 s)"},
        {"health", R"({"cmd":"health"})",
         "\"healthy\" and a one-line \"summary\" naming each writer without Redis for the "
         "alert time, how long and why; exit 1 when unhealthy"},
        {"point.set",
         R"({"cmd":"point.set","table":"analog","tag":"S01.AI.T101","value":21.5,"status":0})",
         "changes a point of the real-time database"},
        {"alarm.add", R"({"cmd":"alarm.add","alarms":[{"uuid_base64":"..","content":".."}]})",
         "adds alarms (fields by their record names)"},
        {"alarm.confirm",
         R"({"cmd":"alarm.confirm","items":[{"uuid_base64":"..","key_id_tag":"..","time_stamp":0}]})",
         "confirms alarms"},
        {"alarm.delete", R"({"cmd":"alarm.delete","uuids":[".."]})", "deletes alarms"},
        {"alarm.release", R"({"cmd":"alarm.release","uuids":[".."]})", "releases alarms"},
        {"alarm.full", R"({"cmd":"alarm.full"})",
         "delivers the full alarm list again to the resumed clients"},
        {"event.add", R"({"cmd":"event.add","events":[{"content":".."}]})", "adds events"},
        {"event.full", R"({"cmd":"event.full"})",
         "delivers the full event list again to the resumed clients"},
        {"role", R"({"cmd":"role","master":true,"slave":false})",
         "a redundancy switch, delivered as the redundancy manager's"},
        {"quit", R"({"cmd":"quit"})", "a quit request of the process manager: the service stops"},
    };
    return commands;
}

int parseCtlCommandLine(int argc, char** argv, ctlCommandLine& out) {
    // Clears what an earlier parse left in the caller's object; the request loop below relies on
    // the request starting out empty.
    out = ctlCommandLine();
    // Lies above every character code, so the long-only option cannot collide with a short
    // option's letter in the switch.
    enum { kVersion = 256 };
    static const option longOptions[] = {
        {"socket", required_argument, nullptr, 's'},
        {"app", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the messages below replace getopt's
    optind = 0;  // a fresh scan (also when called twice, e.g. by tests)
    // A leading ':' reports a missing value apart from an unknown option.
    for (;;) {
        const int c = ::getopt_long(argc, argv, ":s:a:h", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case 's':
                // A repeated option overwrites the earlier value, so the last one wins.
                out.socketPath = optarg;
                break;
            case 'a':
                out.app = optarg;
                break;
            case 'h':
                // Only notes the wish and goes on scanning, so a bad option after --help is still
                // a usage error.
                out.help = true;
                break;
            case kVersion:
                out.version = true;
                break;
            case ':':
                // A value can only be missing when the option is the last argument. The scan has
                // then moved past it, and optind - 1 names it.
                out.error = std::string("option '") + argv[optind - 1] + "' needs a value";
                return 1;
            default:
                out.error = std::string("unknown option '") + argv[optind - 1] + "'";
                return 1;
        }
    }
    // By default getopt_long moves plain arguments behind the options, so "status -a app1" also
    // arrives here with "status" as the one argument left.
    for (int i = optind; i < argc; ++i) {
        if (!out.request.empty()) {
            out.error = std::string("one request only; unexpected '") + argv[i] + "'";
            return 1;
        }
        out.request = argv[i];
        // An empty argument is refused at once: a request that is still empty means "none yet" to
        // the test above, so a second argument would otherwise be taken as the first.
        if (out.request.empty()) {
            out.error = "empty request";
            return 1;
        }
    }
    if (out.request.empty() && !out.help && !out.version) {
        out.error = "no request given";
        return 1;
    }
    return 0;
}

void printCtlHelp(std::ostream& out) {
    out << "usage: qorvane-ctl [-s PATH | -a APP] REQUEST\n"
           "       qorvane-ctl -h | --help | --version\n"
           "\n"
           "Sends one request to a running qorvane's control socket and prints the reply\n"
           "line. REQUEST is a JSON object, or a request name alone for one without\n"
           "arguments (\"status\" sends {\"cmd\":\"status\"}).\n"
           "\n"
           "options:\n"
           "  -s, --socket PATH  the control socket\n"
           "  -a, --app APP      the application: its socket is platform.xml control/socket,\n"
           "                     else qorvane-APP.sock in the runtime directory\n"
           "                     ($QORVANE_RUN_DIR; /run/qorvane when installed, else\n"
           "                     $XDG_RUNTIME_DIR or /tmp); default APP: demo\n"
           "  -h, --help         this help\n"
           "      --version      print \"qorvane-ctl <version>\"\n"
           "\n"
           "requests:\n";
    for (const ctlCommand& c : controlCommands()) {
        const std::string name = c.name;
        // Pads names to 16 columns so that the effects line up: "status" has 6 letters and gets 10
        // spaces. A name of 16 or more still gets one, and the subtraction, being unsigned, is not
        // reached for it.
        out << "  " << name << std::string(name.size() < 16 ? 16 - name.size() : 1, ' ') << c.effect
            << "\n"
            << "                  " << c.example << "\n";
    }
    out << "\n"
           "environment: QORVANE_CONFIG_DIR, QORVANE_RUN_DIR, XDG_RUNTIME_DIR (see qorvane "
           "--help)\n"
           "exit status: 0 the reply says \"ok\":true (and, for status and health, the\n"
           "service is healthy), 1 it does not, 2 usage or connection error\n"
        << std::flush;
}

// Decides by characters alone: the first one outside letters, digits, '.', '_' and '-' makes the
// whole text go out unchanged, as the '{' of a JSON object does. The accepted characters need no
// escaping in a JSON string, so a name can be put between the quotes as it is.
std::string requestLine(const std::string& request) {
    for (const char c : request) {
        const bool nameChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!nameChar) return request;
    }
    return "{\"cmd\":\"" + request + "\"}";
}

}  // namespace vyx_service
