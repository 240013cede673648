// Sparkplug B topic names: parsing what the broker delivers and building
// what the host publishes. Pure text handling, no I/O.
//
//   spbTopic t;
//   std::string why;
//   if (parseSpbTopic("spBv1.0/plant/DDATA/edge1/pump3", t, why) == 0) { ... t.device == "pump3" }
//
// Namespace "spBv1.0"; node messages spBv1.0/<group>/<type>/<edge node>,
// device messages spBv1.0/<group>/<type>/<edge node>/<device>, host state
// spBv1.0/STATE/<host id>. Every id is non-empty and holds none of
// '/', '+' and '#'.
#ifndef QORVANE_PLATFORM_SPARKPLUG_SPBTOPIC_H
#define QORVANE_PLATFORM_SPARKPLUG_SPBTOPIC_H

#include <string>

namespace vyx_platform {
namespace sparkplug {

enum class ESpbMsgType { NBIRTH, NDEATH, NDATA, NCMD, DBIRTH, DDEATH, DDATA, DCMD, STATE };

// Text of a message type ("NBIRTH", ...).
const char* spbMsgTypeName(ESpbMsgType type);

struct spbTopic {
    ESpbMsgType type = ESpbMsgType::NDATA;
    std::string group;     // group id ("" for STATE)
    std::string edgeNode;  // edge node id ("" for STATE)
    std::string device;    // device id, "" for node messages
    std::string hostId;    // host id, STATE only
};

// 0 and `out` filled when `topic` is a Sparkplug B topic; 1 with the reason
// in `reason` otherwise (`out` is then unspecified).
int parseSpbTopic(const std::string& topic, spbTopic& out, std::string& reason);

// spBv1.0/STATE/<host id>
std::string spbStateTopic(const std::string& hostId);
// spBv1.0/<group>/NCMD/<edge node>
std::string spbNodeCommandTopic(const std::string& group, const std::string& edgeNode);
// spBv1.0/<group>/#: everything of one group
std::string spbGroupFilter(const std::string& group);

// True when `id` may stand as a group, edge node, device or host id.
bool spbValidId(const std::string& id);

}  // namespace sparkplug
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_SPARKPLUG_SPBTOPIC_H
