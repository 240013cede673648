#include "message/CRealDataSubJson.h"

#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/LogText.h"
#include "common/WebSrvConst.h"
#include "message/JsonStringStream.h"
#include "message/ValueJson.h"
#include "platform/PlatformLog.h"

namespace vyx_service {
namespace {

// The table code of an address: exactly one digit. Anything else (blanks,
// a sign, more characters, no digit) gives -1, so that a mistyped address
// is refused rather than read as some other point's.
int readTableCode(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
    return -1;
}

// Splits `text` at every '.' into at most `max` + 1 parts (empty parts
// count); returns the number of parts found, capped at max + 1.
size_t splitDots(std::string_view text, std::string_view* parts, size_t max) {
    size_t count = 0;
    size_t start = 0;
    while (count < max + 1) {
        const size_t dot = text.find('.', start);
        if (count < max) {
            parts[count] = text.substr(
                start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        }
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return count;
}

// Text of a JSON value for a log line, shortened when long.
// True when `value` nests arrays and objects deeper than `limit`; walks with
// an explicit stack, since a client controls the nesting.
bool nestedDeeperThan(const rapidjson::Value& value, size_t limit) {
    std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [v, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) return true;
        if (v->IsArray()) {
            for (const auto& child : v->GetArray())
                pending.emplace_back(&child, depth + 1);
        } else if (v->IsObject()) {
            for (const auto& member : v->GetObject())
                pending.emplace_back(&member.value, depth + 1);
        }
    }
    return false;
}

std::string jsonTextForLog(const rapidjson::Value& value) {
    // Writing recurses once per nesting level: deep values are only named.
    if (nestedDeeperThan(value, 16)) return value.IsArray() ? "[...]" : "{...}";
    std::string text;
    JsonStringStream os(text);
    rapidjson::Writer<JsonStringStream> writer(os);
    value.Accept(writer);
    return clientTextForLog(text);
}

}  // namespace

bool CRealDataSubJson::parse(const std::string& json, subInfo& info, std::string& error) {
    info.items.clear();
    error.clear();
    rapidjson::Document doc;
    // Iterative parsing: a request nested a million levels deep must not
    // exhaust the listener thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsArray()) {
        error = "类型错误: 类型不是 Array";
        return false;
    }
    if (doc.Empty()) {
        LOG_INFO("解析json:无订阅");
        return true;
    }
    info.items.resize(doc.Size());
    for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
        const rapidjson::Value& element = doc[i];
        if (!element.IsString()) {
            LOG_ERROR("解析字符串%s出错", jsonTextForLog(element).c_str());
            continue;
        }
        const std::string_view s(element.GetString(), element.GetStringLength());
        std::string_view parts[4];
        if (splitDots(s, parts, 4) != 4) {
            LOG_ERROR("解析字符串%s出错", clientTextForLog(s).c_str());
            continue;
        }
        subItem& item = info.items[i];
        item.table = tableNameOfType(readTableCode(parts[2]));
        if (item.table.empty()) {
            LOG_ERROR("非四遥表 %s", clientTextForLog(s).c_str());
            continue;
        }
        item.tag.reserve(parts[0].size() + parts[1].size() + parts[3].size() + 2);
        item.tag.append(parts[0]).append(1, '.').append(parts[1]).append(1, '.').append(parts[3]);
        item.column = COLUMN_VALUE;
        LOG_INFO("订阅的点table:%s , tag : %s , column : %s ", item.table.c_str(),
                 clientTextForLog(item.tag).c_str(), item.column.c_str());
    }
    return true;
}

bool CRealDataSubJson::tiloItemToJson(const tiloItem& item, std::string& json) {
    // The same hand-written bytes as the relay's per-point parts
    // (message/ValueJson.h): what a compact RapidJSON Writer gives. Cannot fail.
    valueJsonParts parts;
    makeValueJsonParts(item.tagName, item.type, item.precision, item.desc, parts);
    json.clear();
    appendValueJson(json, parts, item.value, item.timestamp, item.worth);
    return true;
}

}  // namespace vyx_service
