// The command-line modes of qorvane that do not start the service:
//
//   qorvane --version                 prints "qorvane <version>", exit 0
//   qorvane --check-config -a <app>   reads qorvane.xml and platform.xml as a
//                                     start of <app> would; exit 0 when they
//                                     are usable, else 1 with one line per
//                                     problem on standard error, each naming
//                                     the file and the key
//
// Every other command line is the service's own (-a, -h) and is left to
// CWebSrvApp.
#ifndef QORVANE_APP_COMMANDLINETOOLS_H
#define QORVANE_APP_COMMANDLINETOOLS_H

namespace vyx_service {

// The exit code of a tool mode, or -1 when the command line starts the
// service.
int runCommandLineTool(int argc, char** argv);

}  // namespace vyx_service

#endif  // QORVANE_APP_COMMANDLINETOOLS_H
