/*
 * Splits a topic at its slashes, checks the levels and fills an spbTopic, or gives the reason of
 * the first check that fails. One table of type names serves the parser, the reverse look-up and
 * the rule whether a device level must follow. The builders at the end join their arguments
 * unchecked, so an id should pass spbValidId first.
 */
#include "platform/sparkplug/SpbTopic.h"

#include <vector>

namespace vyx_platform {
namespace sparkplug {
namespace {

const char* const kNamespace = "spBv1.0";

struct typeName {
    ESpbMsgType type;
    const char* name;
    bool device;  // a device message (five levels)
};
// STATE has no row, as its topic carries the word at the second level, where the parser tests for
// it separately.
const typeName kTypes[] = {
    {ESpbMsgType::NBIRTH, "NBIRTH", false}, {ESpbMsgType::NDEATH, "NDEATH", false},
    {ESpbMsgType::NDATA, "NDATA", false},   {ESpbMsgType::NCMD, "NCMD", false},
    {ESpbMsgType::DBIRTH, "DBIRTH", true},  {ESpbMsgType::DDEATH, "DDEATH", true},
    {ESpbMsgType::DDATA, "DDATA", true},    {ESpbMsgType::DCMD, "DCMD", true},
};

// Empty levels are kept: "a//b" gives "a", "", "b", and an empty topic gives one empty level, so
// levels[0] exists for every input.
std::vector<std::string> splitLevels(const std::string& topic) {
    std::vector<std::string> levels;
    size_t start = 0;
    while (true) {
        const size_t slash = topic.find('/', start);
        levels.push_back(topic.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return levels;
}

}  // namespace

const char* spbMsgTypeName(ESpbMsgType type) {
    if (type == ESpbMsgType::STATE) return "STATE";
    for (const typeName& t : kTypes)
        if (t.type == type) return t.name;
    return "?";
}

bool spbValidId(const std::string& id) {
    // NUL needs its own search, because the character list given to find_first_of ends at its
    // first NUL.
    return !id.empty() && id.find_first_of("/+#") == std::string::npos &&
           id.find('\0') == std::string::npos;
}

int parseSpbTopic(const std::string& topic, spbTopic& out, std::string& reason) {
    const std::vector<std::string> levels = splitLevels(topic);
    if (levels[0] != kNamespace) {
        reason = "not in the spBv1.0 namespace";
        return 1;
    }
    // Must precede the level count check, which would refuse the three levels of a STATE topic. It
    // also means that no group can be called STATE.
    if (levels.size() >= 2 && levels[1] == "STATE") {
        if (levels.size() != 3 || !spbValidId(levels[2])) {
            reason = "STATE topic without exactly one valid host id";
            return 1;
        }
        out = spbTopic();
        out.type = ESpbMsgType::STATE;
        out.hostId = levels[2];
        return 0;
    }
    if (levels.size() != 4 && levels.size() != 5) {
        reason = "wrong number of topic levels";
        return 1;
    }
    const typeName* found = nullptr;
    for (const typeName& t : kTypes)
        if (levels[2] == t.name) found = &t;
    if (found == nullptr) {
        reason = "unknown message type";
        return 1;
    }
    if ((levels.size() == 5) != found->device) {
        reason =
            found->device ? "device message without a device id" : "node message with a device id";
        return 1;
    }
    for (size_t i = 1; i < levels.size(); ++i) {
        if (i != 2 && !spbValidId(levels[i])) {
            reason = "empty or invalid id";
            return 1;
        }
    }
    // Resetting first clears ids left in a reused `out`, such as the device of an earlier topic.
    out = spbTopic();
    out.type = found->type;
    out.group = levels[1];
    out.edgeNode = levels[3];
    if (levels.size() == 5) out.device = levels[4];
    return 0;
}

std::string spbStateTopic(const std::string& hostId) {
    return std::string(kNamespace) + "/STATE/" + hostId;
}

std::string spbNodeCommandTopic(const std::string& group, const std::string& edgeNode) {
    return std::string(kNamespace) + "/" + group + "/NCMD/" + edgeNode;
}

std::string spbGroupFilter(const std::string& group) {
    return std::string(kNamespace) + "/" + group + "/#";
}

}  // namespace sparkplug
}  // namespace vyx_platform
