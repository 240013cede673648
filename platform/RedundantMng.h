// Redundancy manager: tells the process whether this node is master or slave.
//
// After setCallback the manager reports the node's role once, on its own
// thread, and every later change likewise. cancelCallback returns only when
// no callback is running and none will start.
#ifndef QORVANE_PLATFORM_REDUNDANTMNG_H
#define QORVANE_PLATFORM_REDUNDANTMNG_H

#include <memory>
#include <string>

namespace vyx_platform {

class CRedundantSwitchInterface {
  public:
    virtual ~CRedundantSwitchInterface() = default;
    // The node's new state; 0 when handled.
    virtual int redundantSwitch(bool master, bool slave) = 0;
};

class CRedundantMngInterface {
  public:
    virtual ~CRedundantMngInterface() = default;
    virtual int setCallback(std::shared_ptr<CRedundantSwitchInterface> callback) = 0;
    virtual int cancelCallback() = 0;
};

// Null on failure. The initial role comes from platform.xml, section "node",
// key "role": master (default), slave or none.
std::shared_ptr<CRedundantMngInterface> getRedundantMngInstance(int domainId, int appId,
                                                                const std::string& nodeName);

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_REDUNDANTMNG_H
