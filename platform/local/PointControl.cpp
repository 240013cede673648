// Control-socket command "point.set": changes one point of the real-time
// database, which the data-change service then reports to its subscribers.
#include <cstdint>
#include <string>

#include "platform/PlatformLog.h"
#include "platform/local/LocalPlatform.h"
#include "platform/local/RealTimeDb.h"

namespace vyx_platform {
namespace local {
namespace {

// An empty return value means success and any other text is the reason for the refusal. Every
// member of the request is checked for its type before setPoint runs, so a malformed request
// changes nothing.
std::string pointSet(const rapidjson::Value& request, ControlReplyWriter& reply) {
    auto table = request.FindMember("table");
    auto tag = request.FindMember("tag");
    auto value = request.FindMember("value");
    auto status = request.FindMember("status");
    if (table == request.MemberEnd() || !table->value.IsString()) return "table must be a string";
    if (tag == request.MemberEnd() || !tag->value.IsString()) return "tag must be a string";
    if (value == request.MemberEnd() || !value->value.IsNumber()) return "value must be a number";
    const std::string strTable(table->value.GetString(), table->value.GetStringLength());
    const std::string strTag(tag->value.GetString(), tag->value.GetStringLength());

    RealTimeDb& db = RealTimeDb::instance();
    uint32_t newStatus = 0;
    // "status" is optional. If it is left out, the point's current status is read and written back
    // with the new value: a point with status 5 keeps 5, while an explicit 0 sets 0. When getPoint
    // fails, newStatus stays 0 and setPoint is still called.
    if (status != request.MemberEnd()) {
        if (!status->value.IsUint()) return "status must be an unsigned 32-bit integer";
        newStatus = status->value.GetUint();
    } else {
        PointState current;
        if (db.getPoint(strTable, strTag, current)) newStatus = current.status;
    }
    const std::string error = db.setPoint(strTable, strTag, value->value.GetDouble(), newStatus);
    if (!error.empty()) {
        LOG_WARN("point.set 失败: %s", error.c_str());
        return error;
    }
    // Report the status that was written, so that a caller who sent none learns which one was
    // kept.
    reply.Key("status");
    reply.Uint(newStatus);
    return std::string();
}

}  // namespace

void registerPointControlCommands() {
    registerControlHandler("point.set", pointSet);
}

}  // namespace local
}  // namespace vyx_platform
