// CSingleProcInstance: one process per instance name on a node.
#ifndef QORVANE_PLATFORM_CSINGLEPROCINSTANCE_H
#define QORVANE_PLATFORM_CSINGLEPROCINSTANCE_H

#include <string>

namespace vyx_platform {

class CSingleProcInstance {
  public:
    // True when another process holds the name. Otherwise takes the name for
    // the rest of this process's life (an exclusive flock on a lock file in
    // $XDG_RUNTIME_DIR or /tmp, named from a hash of the name, so names may
    // hold blanks) and returns false. The kernel releases it when the
    // process ends, also on a crash. The flag is accepted and ignored.
    static bool hasInstanceRunning(const std::string& name, bool flag);
};

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_CSINGLEPROCINSTANCE_H
