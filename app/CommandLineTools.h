// The command-line handling of qorvane before a start:
//
//   qorvane -h | --help               the help (options, environment, exit
//                                     codes), exit 0
//   qorvane --version                 prints "qorvane <version>", exit 0
//   qorvane --check-config -a <app>   reads qorvane.xml and platform.xml as a
//                                     start of <app> would and checks the
//                                     directories it needs, creating nothing;
//                                     exit 0 when usable, else 1 with one line
//                                     per problem on standard error, each
//                                     naming the file and the key
//   anything malformed                the reason and "解析启动参数失败" on
//                                     standard error, the usage on standard
//                                     output, exit 2
//
// A well-formed "-a <app>" is left to CWebSrvApp, which starts the service.
#ifndef QORVANE_APP_COMMANDLINETOOLS_H
#define QORVANE_APP_COMMANDLINETOOLS_H

namespace vyx_service {

// The exit code of a tool mode or of a usage error, or -1 when the command
// line starts the service.
int runCommandLineTool(int argc, char** argv);

}  // namespace vyx_service

#endif  // QORVANE_APP_COMMANDLINETOOLS_H
