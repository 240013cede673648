/*
 * Answers host and node identity queries from the operating system and the "node" section of the
 * platform settings, through an object handed out by the factory at the end.
 */
#include "platform/SysInfo.h"

#include <unistd.h>

#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace {

class LocalSysInfo : public CSysInfoInterface {
  public:
    std::string getHostName() override {
        char buf[256] = {0};
        // The last byte stays zero, so a name cut at 255 characters is still terminated.
        if (::gethostname(buf, sizeof(buf) - 1) != 0) return "localhost";
        return buf;
    }
    int getDomainId() override { return local::platformInt("node", "domain_id", 1); }
    int getAppInfo(const std::string& appName, SAppInfo& info) override {
        // An empty name returns 1 with info untouched.
        if (appName.empty()) return 1;
        local::setAppName(appName);
        info.domainId = getDomainId();
        info.appId = local::platformInt("node", "app_id", 1);
        info.nodeName = local::platformString("node", "name", getHostName());
        return 0;
    }
};

}  // namespace

bool createSysInfoInstance(std::shared_ptr<CSysInfoInterface>& handle) {
    // On failure the caller's handle keeps its old value.
    if (local::platformFileBroken()) return false;
    handle = std::make_shared<LocalSysInfo>();
    return true;
}

}  // namespace vyx_platform
