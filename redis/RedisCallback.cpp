// The asynchronous Redis client's callbacks of the subscription listener.
// See RedisCallback.h for the contract.
#include "redis/RedisCallback.h"

#include <chrono>
#include <string>

#include "common/LogText.h"
#include "common/MemoryTrim.h"
#include "common/WebSrvConst.h"
#include "message/RequestLimits.h"
#include "platform/PlatformLog.h"
#include "redis/CRelativeCallback.h"

namespace vyx_service {
namespace {

// The process-wide relay, or null once it is gone at process exit.
CRelativeCallback* callbacks() {
    return CRelativeCallback::is_destroyed() ? nullptr : &CRelativeCallback::get_mutable_instance();
}

bool isText(const redisReply* r) {
    return r != nullptr && r->type == REDIS_REPLY_STRING && r->str != nullptr;
}

std::string textOf(const redisReply* r) {
    return std::string(r->str, r->len);
}

// Requests above this size leave freed heap behind that is given back.
constexpr size_t kTrimAfterBytes = 256 * 1024;

// Refuses a request over the limits: one WARN line, and while refusals
// repeat at most one a minute with the count since the last one. Called on
// the listener's thread only.
bool refusedForSize(std::string_view payload) {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point lastLogged{};
    static bool logged = false;
    static unsigned long unlogged = 0;
    std::string reason;
    if (subRequestWithinLimits(payload, reason)) return false;
    ++unlogged;
    const Clock::time_point now = Clock::now();
    if (!logged || now - lastLogged >= std::chrono::minutes(1)) {
        LOG_WARN("订阅请求过大, 已拒绝 (%s; 共 %lu 个请求被拒绝): %s", reason.c_str(), unlogged,
                 clientTextForLog(payload, 64).c_str());
        logged = true;
        lastLogged = now;
        unlogged = 0;
    }
    return true;
}

}  // namespace

void subCallback(redisAsyncContext* /*ac*/, void* reply, void* privdata) {
    const redisReply* r = static_cast<const redisReply*>(reply);
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    const redisReply* kind = r->element[0];
    const redisReply* channel = r->element[1];
    const redisReply* third = r->element[2];
    if (!isText(kind) || !isText(channel)) return;
    const std::string kindText = textOf(kind);
    const std::string channelText = textOf(channel);
    if (kindText == "subscribe") {
        if (third != nullptr && third->type == REDIS_REPLY_INTEGER) {
            LOG_INFO("sub channel %s successed ,order number %lld", channelText.c_str(),
                     third->integer);
        }
        return;
    }
    // Only a message carries a payload (element 2 of an unsubscribe is a
    // count, not text).
    if (kindText != "message" || !isText(third)) return;
    if (channelText != NOTICE_COLLECTION_TOPIC) {
        LOG_INFO("Received[%s] unknow channel %s message",
                 privdata != nullptr ? static_cast<const char*>(privdata) : "",
                 channelText.c_str());
        return;
    }
    const std::string_view payload(third->str, third->len);
    if (refusedForSize(payload)) return;
    if (CRelativeCallback* relay = callbacks()) relay->dealSubscribeMsg(textOf(third));
    if (payload.size() > kTrimAfterBytes) trimFreedMemory();
}

void authPasswdCallBack(redisAsyncContext* /*ac*/, void* reply, void* /*privdata*/) {
    const redisReply* r = static_cast<const redisReply*>(reply);
    if (r == nullptr) return;
    if (r->type == REDIS_REPLY_STATUS) {
        LOG_INFO("异步连接验证密码成功");
        return;
    }
    const std::string reason = r->str != nullptr ? textOf(r) : std::string();
    LOG_ERROR("异步连接验证密码失败，原因：%s", reason.c_str());
}

void connectCallback(const redisAsyncContext* ac, int status) {
    CRelativeCallback* relay = callbacks();
    if (status != REDIS_OK) {
        // The context's own error buffer: ac->errstr is only filled in after
        // this callback.
        LOG_WARN("redis connect failed .Error: %s", ac->c.errstr);
        // The library frees the context right after this callback and sends
        // no disconnect notification: the listener must hear it here.
        if (relay != nullptr) relay->doDisconnect(ac);
        return;
    }
    if (relay != nullptr) relay->doConnect(ac);
    LOG_INFO("redis connect success");
}

void disconnectCallback(const redisAsyncContext* ac, int status) {
    CRelativeCallback* relay = callbacks();
    if (status != REDIS_OK) {
        LOG_WARN("redis Disconnect Error: %s", ac->c.errstr);
        if (relay != nullptr) relay->doDisconnect(ac);
        return;
    }
    if (relay != nullptr) relay->doDisconnect(ac);
    LOG_WARN("redis Disconnected ");
}

}  // namespace vyx_service
