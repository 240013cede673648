/*
 * Serves platform settings to the rest of the process and answers control requests. Settings come
 * from one parsed copy of platform.xml, built on first use and not read again, so a later edit of
 * the file takes effect only in a new process. Control requests arrive as JSON lines: the command
 * name selects a registered handler, which writes into a reply already begun. Registrations and
 * lookups share one mutex, but handlers and status providers run outside it.
 */
#include "platform/local/LocalPlatform.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/CCommonConfigParse.h"
#include "platform/CFileUtil.h"
#include "platform/PlatformLog.h"

namespace vyx_platform {
namespace local {
namespace {

struct PlatformFile {
    CCommonConfigParse parser;
    bool loaded = false;
    bool broken = false;  // the file exists but is not valid XML
};

// platform.xml, read once on first use.
const PlatformFile& platformFile() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; the others wait until the parse has ended.
    static const std::unique_ptr<PlatformFile> file = [] {
        auto f = std::make_unique<PlatformFile>();
        const std::string path = CFileUtil::getPathOfCfgFile("platform.xml", "platform");
        f->loaded = f->parser.load(path) == 0;
        // A failed load alone cannot tell a missing file from a bad one, so existence is tested: a
        // missing file is normal and silent, a present one is logged.
        f->broken = !f->loaded && ::access(path.c_str(), F_OK) == 0;
        if (f->broken) LOG_ERROR("平台配置文件 %s 无法解析", path.c_str());
        return f;
    }();
    return *file;
}

// Lets the typed getters tell an absent key, which quietly gives the fallback, from a present
// value that fails conversion, which is logged first.
bool keyPresent(const std::string& section, const std::string& key) {
    std::string text;
    return platformFile().loaded && platformFile().parser.getStringValue(section, key, text) == 0;
}

std::mutex g_appMutex;
std::string g_appName;  // guarded by g_appMutex

std::mutex g_handlerMutex;
std::map<std::string, ControlHandler> g_handlers;         // guarded by g_handlerMutex
std::map<std::string, StatusProvider> g_statusProviders;  // guarded by g_handlerMutex

std::string errorReply(const std::string& reason) {
    rapidjson::StringBuffer buf;
    ControlReplyWriter w(buf);
    w.StartObject();
    w.Key("ok");
    w.Bool(false);
    w.Key("error");
    w.String(reason.c_str(), static_cast<rapidjson::SizeType>(reason.size()));
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace

bool platformFileBroken() {
    return platformFile().broken;
}

std::string platformString(const std::string& section, const std::string& key,
                           const std::string& fallback) {
    std::string text;
    if (platformFile().loaded && platformFile().parser.getStringValue(section, key, text) == 0) {
        return text;
    }
    return fallback;
}

int platformInt(const std::string& section, const std::string& key, int fallback) {
    if (!keyPresent(section, key)) return fallback;
    int value = 0;
    if (platformFile().parser.getIntValue(section, key, value) != 0) {
        LOG_ERROR("platform.xml %s/%s 不是整数, 使用缺省值 %d", section.c_str(), key.c_str(),
                  fallback);
        return fallback;
    }
    return value;
}

bool platformBool(const std::string& section, const std::string& key, bool fallback) {
    if (!keyPresent(section, key)) return fallback;
    bool value = false;
    if (platformFile().parser.getBoolValue(section, key, value) != 0) {
        LOG_ERROR("platform.xml %s/%s 不是布尔值, 使用缺省值 %s", section.c_str(), key.c_str(),
                  fallback ? "true" : "false");
        return fallback;
    }
    return value;
}

void setAppName(const std::string& app) {
    std::lock_guard<std::mutex> lock(g_appMutex);
    g_appName = app;
}

std::string appName() {
    std::lock_guard<std::mutex> lock(g_appMutex);
    return g_appName;
}

void registerControlHandler(const std::string& cmd, ControlHandler handler) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    g_handlers[cmd] = std::move(handler);
}

void registerStatusProvider(const std::string& name, StatusProvider provider) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    g_statusProviders[name] = std::move(provider);
}

void writeStatusMembers(ControlReplyWriter& reply) {
    // The copy lets providers run without the lock, which is not recursive: a provider that
    // registered something while it was held would block itself.
    std::map<std::string, StatusProvider> providers;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        providers = g_statusProviders;
    }
    for (auto& p : providers)
        p.second(reply);
}

std::string handleControlLine(const std::string& line) {
    rapidjson::Document req;
    // Iterative parsing keeps the nesting state off the call stack, so a deeply nested request
    // does not exhaust it.
    req.Parse<rapidjson::kParseIterativeFlag>(line.c_str(), line.size());
    if (req.HasParseError() || !req.IsObject()) {
        return errorReply("malformed request: expected one JSON object");
    }
    auto cmdIt = req.FindMember("cmd");
    if (cmdIt == req.MemberEnd() || !cmdIt->value.IsString()) {
        return errorReply("missing \"cmd\"");
    }
    const std::string cmd(cmdIt->value.GetString(), cmdIt->value.GetStringLength());
    // Copied out under the lock, so the handler stays usable if another thread replaces the
    // registration while it runs.
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        auto it = g_handlers.find(cmd);
        if (it != g_handlers.end()) handler = it->second;
    }
    if (!handler) return errorReply("unknown cmd: " + cmd);

    rapidjson::StringBuffer buf;
    ControlReplyWriter w(buf);
    // Success is assumed up front: a handler that adds value 1.0 yields {"ok":true,"value":1.0}.
    w.StartObject();
    w.Key("ok");
    w.Bool(true);
    std::string error;
    try {
        error = handler(req, w);
    } catch (const std::exception& e) {
        error = std::string("internal error: ") + e.what();
    }
    // An error, returned or caught above, abandons the partly written buffer for a fresh object,
    // so members already added do not reach the caller.
    if (!error.empty()) return errorReply(error);
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace local
}  // namespace vyx_platform
