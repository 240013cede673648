// Checking the platform's own configuration before a start.
//
// `qorvane --check-config` uses it to tell an operator, before the service
// is started, whether the platform settings it would start with are usable:
//
//   std::vector<std::string> problems;
//   if (vyx_platform::checkPlatformConfig(app, problems, notes) != 0)
//       for (const auto& p : problems) std::cerr << p << "\n";
#ifndef QORVANE_PLATFORM_PLATFORMCONFIGCHECK_H
#define QORVANE_PLATFORM_PLATFORMCONFIGCHECK_H

#include <string>
#include <vector>

namespace vyx_platform {

// Checks the platform configuration as a start of application `app` would
// read it. 0 when it is
// usable; 1 with one line per problem appended to `problems`, each naming
// the file and the key ("<path>: <section>/<key>: <what is wrong>"). A value
// that a start would replace by its default counts as a problem. `notes`
// receives facts worth showing on success (e.g. "file absent, defaults").
int checkPlatformConfig(const std::string& app, std::vector<std::string>& problems,
                        std::vector<std::string>& notes);

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_PLATFORMCONFIGCHECK_H
