/*
 * Builds the JSON text of state notices: make() fixes the identity once, and both notice()
 * overloads let open() write the common head from it before they finish the object themselves.
 */
#include "redis/ServiceState.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/RedisLayout.h"
#include "redis/CWriteFence.h"

namespace vyx_service {
namespace {

using jsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The explicit length keeps a value with an embedded null byte whole; the writer escapes that
// byte.
void writeString(jsonWriter& w, const std::string& text) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Returns with the object still open, so a caller can add members and must call EndObject() for
// the text to be complete JSON.
void open(jsonWriter& w, const serviceState& s, const char* event,
          std::initializer_list<std::pair<const char*, std::string>> fields) {
    w.StartObject();
    w.Key("event");
    w.String(event);
    w.Key("node");
    writeString(w, s.node);
    w.Key("run");
    writeString(w, s.run);
    // Names are not checked for duplicates: a field called "node" would appear in the object
    // twice.
    for (const auto& field : fields) {
        w.Key(field.first);
        writeString(w, field.second);
    }
}

}  // namespace

serviceState serviceState::make(const std::string& application, const std::string& node,
                                const std::string& run) {
    serviceState s;
    s.channel = stateChannelOf(application);
    s.node = node;
    s.run = run;
    s.token = ownerToken(node, run);
    return s;
}

std::string serviceState::notice(
    const char* event, std::initializer_list<std::pair<const char*, std::string>> fields) const {
    rapidjson::StringBuffer buf;
    jsonWriter w(buf);
    open(w, *this, event, fields);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

std::string serviceState::notice(const char* event,
                                 std::initializer_list<std::pair<const char*, std::string>> fields,
                                 const char* numberName, long long number) const {
    rapidjson::StringBuffer buf;
    jsonWriter w(buf);
    open(w, *this, event, fields);
    // Still inside the object open() began: {{"action","claimed"}} with "n" and 5 ends in
    // "action":"claimed","n":5}, the number unquoted.
    w.Key(numberName);
    w.Int64(number);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace vyx_service
