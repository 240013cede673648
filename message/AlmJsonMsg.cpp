/*
 * Serialises one alarm record straight into the caller's string through a RapidJSON writer over a
 * string stream. The output string is emptied and sized first, then filled member by member, and
 * emptied again if a write fails.
 */
#include "message/AlmJsonMsg.h"

#include <rapidjson/writer.h>

#include "message/JsonStringStream.h"

namespace vyx_service {
namespace {

using AlmWriter = rapidjson::Writer<JsonStringStream>;

// The explicit length keeps a zero byte inside the text from cutting it short.
bool writeString(AlmWriter& w, const std::string& s) {
    return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Each step runs only while the earlier ones succeeded, so the first failure stops all further
// output and becomes the result.
bool writeAlm(AlmWriter& w, const almItem& item) {
    bool ok = w.StartObject();
    ok = ok && w.Key("content") && writeString(w, item.content);
    ok = ok && w.Key("soundFile") && w.StartArray();
    for (const std::string& file : item.sound_file) {
        ok = ok && writeString(w, file);
    }
    ok = ok && w.EndArray();
    ok = ok && w.Key("keyIdTag") && writeString(w, item.key_id_tag);
    ok = ok && w.Key("graphName") && writeString(w, item.graph_name);
    ok = ok && w.Key("sourceTag") && w.String("", 0);
    // These values have no names, so their order is the format: id is index 0, priority 8,
    // region_id 14. An insertion in the middle shifts all that follow.
    ok = ok && w.Key("other") && w.StartArray();
    ok = ok && w.Uint64(item.id);
    ok = ok && w.Int(item.alm_type);
    ok = ok && w.Int(item.alm_status);
    ok = ok && w.Int(item.status);
    ok = ok && w.Int64(item.time_stamp);
    ok = ok && w.Int(item.domain_id);
    ok = ok && w.Int(item.location_id);
    ok = ok && w.Int(item.app_id);
    ok = ok && w.Int(item.priority);
    ok = ok && w.Int(item.if_ack_on_rtn);
    ok = ok && w.Int(item.del_act_on_ack);
    ok = ok && w.Int(item.if_never_alm_on_rtn);
    ok = ok && w.Int(item.if_water_alm);
    ok = ok && w.Int(item.dev_type);
    ok = ok && w.Int(item.region_id);
    ok = ok && w.EndArray();
    ok = ok && w.EndObject();
    return ok;
}

}  // namespace

bool almItemToJson(const almItem& item, std::string& out) {
    out.clear();
    // Typical records are a few hundred bytes; one reservation avoids the
    // repeated growth of a character-by-character build.
    size_t expected = 160 + item.content.size() + item.key_id_tag.size() + item.graph_name.size();
    for (const std::string& file : item.sound_file) {
        // Two quotes and a comma per file: alarm1.wav counts as 13. Escapes may need more, and the
        // string then grows.
        expected += file.size() + 3;
    }
    out.reserve(expected);
    JsonStringStream os(out);
    AlmWriter writer(os);
    if (!writeAlm(writer, item)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace vyx_service
