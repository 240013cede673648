// RedisReplyGuard: frees a hiredis reply when the scope ends.
//
//   redisReply* reply = nullptr;
//   RedisReplyGuard guard(reply);
//   if (conMng.runArgs(reply, {"ZRANGE", "k", "0", "-1"}) != 0) return 1;  // freed on every path
#ifndef QORVANE_REDIS_REDISREPLYGUARD_H
#define QORVANE_REDIS_REDISREPLYGUARD_H

#include <hiredis/hiredis.h>

namespace vyx_service {

class RedisReplyGuard {
  public:
    explicit RedisReplyGuard(redisReply*& reply) : m_reply(reply) {}
    ~RedisReplyGuard() {
        if (m_reply != nullptr) {
            freeReplyObject(m_reply);
            m_reply = nullptr;
        }
    }
    RedisReplyGuard(const RedisReplyGuard&) = delete;
    RedisReplyGuard& operator=(const RedisReplyGuard&) = delete;

  private:
    redisReply*& m_reply;  // the guarded variable; null after the guard ends
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_REDISREPLYGUARD_H
