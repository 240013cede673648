/*
 * Serialises one event record into the caller's string as an object with the single member
 * "event", a flat array. Writing stops at the first failure, which leaves the string empty.
 */
#include "message/EvtJsonMsg.h"

#include <rapidjson/writer.h>

#include "message/JsonStringStream.h"

namespace vyx_service {
namespace {

using EvtWriter = rapidjson::Writer<JsonStringStream>;

bool writeString(EvtWriter& w, const std::string& s) {
    return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Position alone identifies a value: id is index 0, content 7, key_id_tag 11. Reordering these
// lines changes the format for its readers.
bool writeEvt(EvtWriter& w, const evtItem& item) {
    bool ok = w.StartObject();
    ok = ok && w.Key("event") && w.StartArray();
    ok = ok && w.Uint64(item.id);
    ok = ok && w.Int(item.alm_type);
    ok = ok && w.Int(item.alm_status);
    ok = ok && w.Uint64(static_cast<uint64_t>(item.time_stamp));
    ok = ok && w.Int(item.domain_id);
    ok = ok && w.Int(item.location_id);
    ok = ok && w.Int(item.app_id);
    ok = ok && writeString(w, item.content);
    ok = ok && w.Int(item.priority);
    ok = ok && w.Int(item.dev_type);
    ok = ok && w.Int(item.region_id);
    ok = ok && writeString(w, item.key_id_tag);
    // A constant empty string fills index 12, so the array has 13 elements for every event.
    ok = ok && w.String("", 0);
    ok = ok && w.EndArray();
    ok = ok && w.EndObject();
    return ok;
}

}  // namespace

bool evtItemToJson(const evtItem& item, std::string& out) {
    out.clear();
    // An estimate to spare regrowth; longer text, for instance through escapes, still fits by
    // growing.
    out.reserve(128 + item.content.size() + item.key_id_tag.size());
    JsonStringStream os(out);
    EvtWriter writer(os);
    if (!writeEvt(writer, item)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace vyx_service
