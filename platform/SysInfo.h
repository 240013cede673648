// System information: the identity of an application on this node.
#ifndef QORVANE_PLATFORM_SYSINFO_H
#define QORVANE_PLATFORM_SYSINFO_H

#include <memory>
#include <string>

namespace vyx_platform {

// Identity of one application: two identity integers and a string.
struct SAppInfo {
    int domainId = 0;      // domain of the node
    int appId = 0;         // application number within the domain
    std::string nodeName;  // name of the node
};

class CSysInfoInterface {
  public:
    virtual ~CSysInfoInterface() = default;
    virtual std::string getHostName() = 0;
    virtual int getDomainId() = 0;
    // Fills `info` for the application `appName`; 0 on success.
    virtual int getAppInfo(const std::string& appName, SAppInfo& info) = 0;
};

// Reads platform.xml section "node" (domain_id, app_id, name; defaults 1, 1
// and the host name). False when the file exists but cannot be read.
bool createSysInfoInstance(std::shared_ptr<CSysInfoInterface>& handle);

}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SYSINFO_H
