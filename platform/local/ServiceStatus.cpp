// The service's members of the control socket's "status" reply.
#include "platform/ServiceStatus.h"

#include <map>
#include <mutex>

#include "platform/local/LocalPlatform.h"

namespace vyx_platform {
namespace {

// The stored functions are called with the mutex held, so they must not call the set or clear
// functions below. In return, once clearServiceStatus has returned, none of the removed functions
// is still running.
struct statusMembers {
    std::mutex mutex;
    std::map<std::string, std::function<std::string()>> members;  // guarded by mutex
    std::function<bool(std::string&)> health;                     // guarded by mutex
};

statusMembers& members() {
    static statusMembers* const m = new statusMembers();  // reached until exit
    return *m;
}

void writeMembers(local::ControlReplyWriter& reply) {
    statusMembers& m = members();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const auto& member : m.members) {
        const std::string json = member.second();
        reply.Key(member.first.c_str(), static_cast<rapidjson::SizeType>(member.first.size()));
        // The text goes into the reply as it is, so each function must return exactly one complete
        // JSON value.
        reply.RawValue(json.c_str(), json.size(), rapidjson::kObjectType);
    }
}

}  // namespace

void setServiceStatus(const std::string& name, std::function<std::string()> jsonValue) {
    static std::once_flag once;
    // Registered once and left in place: after a clear the map is empty and the provider writes
    // nothing.
    std::call_once(once, [] { local::registerStatusProvider("service", writeMembers); });
    statusMembers& m = members();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.members[name] = std::move(jsonValue);
}

void clearServiceStatus() {
    statusMembers& m = members();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.members.clear();
    m.health = nullptr;
}

void setServiceHealth(std::function<bool(std::string& summary)> check) {
    static std::once_flag once;
    std::call_once(once, [] {
        // {"cmd":"health"}: {"ok":true,"healthy":<bool>,"summary":"<one line>"}.
        local::registerControlHandler(
            "health", [](const rapidjson::Value&, local::ControlReplyWriter& reply) -> std::string {
                statusMembers& m = members();
                std::lock_guard<std::mutex> lock(m.mutex);
                std::string summary = "healthy: running";
                // Without a check the service counts as healthy. A check that leaves the summary
                // alone keeps the default text, even when it returns false.
                const bool healthy = m.health ? m.health(summary) : true;
                reply.Key("healthy");
                reply.Bool(healthy);
                reply.Key("summary");
                reply.String(summary.c_str(), static_cast<rapidjson::SizeType>(summary.size()));
                return "";
            });
    });
    statusMembers& m = members();
    std::lock_guard<std::mutex> lock(m.mutex);
    // An empty function removes the check.
    m.health = std::move(check);
}

}  // namespace vyx_platform
