#include "redis/CReplyChecker.h"

#include <new>

#include "redis/ReplyMarks.h"

namespace vyx_service {
namespace {

// The checker whose context is being read on this thread.
thread_local CReplyChecker* t_ptrChecker = nullptr;

using replymarks::markOf;
using replymarks::typeOfMark;

void* leanString(const redisReadTask* task, char* str, size_t len) {
    if (task->type == REDIS_REPLY_ERROR && t_ptrChecker != nullptr) {
        t_ptrChecker->noteError(task->parent != nullptr, str, len);
    }
    return markOf(task->type);
}

void* leanArray(const redisReadTask* /*task*/, int /*elements*/) {
    return markOf(REDIS_REPLY_ARRAY);
}

void* leanInteger(const redisReadTask* /*task*/, long long /*value*/) {
    return markOf(REDIS_REPLY_INTEGER);
}

void* leanNil(const redisReadTask* /*task*/) {
    return markOf(REDIS_REPLY_NIL);
}

void leanFree(void* /*mark*/) {}

redisReplyObjectFunctions g_stLeanFunctions = {leanString, leanArray, leanInteger, leanNil,
                                               leanFree};

// No object of a reply in progress exists: the reader makes the first one
// (a whole reply, or the top array) its reply at once.
bool readerIdle(const redisReader* reader) {
    return reader->reply == nullptr;
}

}  // namespace

CReplyChecker::CReplyChecker(redisContext* context) : m_ptrContext(context) {
    if (m_ptrContext == nullptr || m_ptrContext->reader == nullptr) return;
    redisReader* reader = m_ptrContext->reader;
    // Objects of the reader's own functions must not be mixed with marks.
    if (!readerIdle(reader)) return;
    m_ptrSaved = reader->fn;
    reader->fn = &g_stLeanFunctions;
    m_bInstalled = true;
}

CReplyChecker::~CReplyChecker() {
    if (!m_bInstalled) return;
    redisReader* reader = m_ptrContext->reader;
    if (readerIdle(reader)) reader->fn = m_ptrSaved;
}

void CReplyChecker::noteError(bool inArray, const char* text, size_t len) {
    try {
        m_vecErrors.emplace_back(inArray, std::string(text, len));
    } catch (const std::bad_alloc&) {
        // The error still counts as one; only its text is lost.
        m_vecErrors.emplace_back();
    }
}

int CReplyChecker::next(summary& out) {
    out.type = 0;
    out.errors.clear();
    if (m_ptrContext == nullptr) return REDIS_ERR;
    void* raw = nullptr;
    m_vecErrors.clear();
    t_ptrChecker = this;
    const int status = redisGetReply(m_ptrContext, &raw);
    t_ptrChecker = nullptr;
    if (m_bInstalled) {
        if (status != REDIS_OK || m_ptrContext->err != 0) return REDIS_ERR;
        out.type = typeOfMark(raw);
        out.errors.swap(m_vecErrors);
        return REDIS_OK;
    }
    redisReply* reply = static_cast<redisReply*>(raw);
    if (status != REDIS_OK || m_ptrContext->err != 0) {
        if (reply != nullptr) freeReplyObject(reply);
        return REDIS_ERR;
    }
    if (reply == nullptr) return REDIS_OK;
    out.type = reply->type;
    if (reply->type == REDIS_REPLY_ERROR) {
        out.errors.emplace_back(false, std::string(reply->str, reply->len));
    } else if (reply->type == REDIS_REPLY_ARRAY) {
        for (size_t k = 0; k < reply->elements; ++k) {
            const redisReply* element = reply->element[k];
            if (element != nullptr && element->type == REDIS_REPLY_ERROR) {
                out.errors.emplace_back(true, std::string(element->str, element->len));
            }
        }
    }
    freeReplyObject(reply);
    return REDIS_OK;
}

}  // namespace vyx_service
