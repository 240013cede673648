#include "redis/CReplyChecker.h"

#include <hiredis/sds.h>

#include <cstring>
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

// Where the line that starts at byte `at` of the buffer ends ("\r\n"
// included); 0 when the buffer holds no whole line from there.
size_t lineEnd(const redisReader* r, size_t at) {
    const char* p = r->buf + at;
    const char* const end = r->buf + r->len;
    // A transaction's replies are lines of a few bytes ("+QUEUED", "+OK",
    // ":0"): looked at byte by byte, a call to memchr costing more than
    // the line. Longer lines go to memchr.
    const char* const near = end - p > 16 ? p + 16 : end;
    for (; p + 1 < near; ++p) {
        if (p[0] == '\r' && p[1] == '\n') return static_cast<size_t>(p + 2 - r->buf);
    }
    while (p < end) {
        const auto* cr =
            static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
        if (cr == nullptr || cr + 1 >= end) return 0;
        if (cr[1] == '\n') return static_cast<size_t>(cr + 2 - r->buf);
        p = cr + 1;
    }
    return 0;
}

// The count of an array header's line ("*<n>\r\n", p past the '*'):
// -1 for a nil array, -2 for anything but plain digits or -1.
long long arrayCount(const char* p, const char* crlf) {
    if (crlf - p == 2 && p[0] == '-' && p[1] == '1') return -1;
    if (p == crlf || crlf - p > 18) return -2;
    long long n = 0;
    for (; p < crlf; ++p) {
        if (*p < '0' || *p > '9') return -2;
        n = n * 10 + (*p - '0');
    }
    return n;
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

bool CReplyChecker::readMore() {
    // As redisGetReply does: what waits to be sent goes first, or the
    // server might wait for it.
    redisContext* const c = m_ptrContext;
    int done = 0;
    while (done == 0) {
        if (redisBufferWrite(c, &done) != REDIS_OK) return false;
    }
    return redisBufferRead(c) == REDIS_OK;
}

void CReplyChecker::noteError(bool inArray, const char* text, size_t len) {
    try {
        m_vecErrors.emplace_back(inArray, std::string(text, len));
    } catch (const std::bad_alloc&) {
        // The error still counts as one; only its text is lost.
        m_vecErrors.emplace_back();
    }
}

int CReplyChecker::takeSimple(summary& out) {
    redisReader* const r = m_ptrContext->reader;
    if (r->reply != nullptr || r->ridx != -1 || r->err != 0) return kTakeNot;
    // Offsets, not pointers: a read may move the buffer. Nothing is taken
    // until the whole reply is there, so giving up leaves the reader as
    // it was, with more bytes.
    size_t first = 0;
    while ((first = lineEnd(r, r->pos)) == 0) {
        if (!readMore()) return kFailed;
    }
    const char kind = r->buf[r->pos];
    switch (kind) {
        case '+':
            return consume(out, REDIS_REPLY_STATUS, first);
        case ':':
            return consume(out, REDIS_REPLY_INTEGER, first);
        case '-':
            noteError(false, r->buf + r->pos + 1, first - 2 - r->pos - 1);
            return consume(out, REDIS_REPLY_ERROR, first);
        case '*':
            break;
        default:
            return kTakeNot;
    }
    const long long count = arrayCount(r->buf + r->pos + 1, r->buf + first - 2);
    if (count == -2) return kTakeNot;
    // Every element must be a line of its own.
    size_t at = first;
    for (long long k = 0; k < count; ++k) {
        size_t e = 0;
        while ((e = lineEnd(r, at)) == 0) {
            if (!readMore()) return kFailed;
        }
        const char c = r->buf[at];
        if (c == '-') {
            noteError(true, r->buf + at + 1, e - 2 - at - 1);
        } else if (c != '+' && c != ':') {
            return kTakeNot;
        }
        at = e;
    }
    return consume(out, count == -1 ? REDIS_REPLY_NIL : REDIS_REPLY_ARRAY, at);
}

int CReplyChecker::consume(summary& out, int type, size_t to) {
    redisReader* const r = m_ptrContext->reader;
    r->pos = to;
    // All read: the buffer starts again, and nothing moves; else the rest
    // moves to its start once the reader is far enough into it. (sds.h
    // declares its functions without C linkage: only its inline ones are
    // used.)
    if (r->pos == r->len || r->pos >= kCompactAt) {
        const size_t rest = r->len - r->pos;
        if (rest != 0) std::memmove(r->buf, r->buf + r->pos, rest);
        sdssetlen(r->buf, rest);
        r->buf[rest] = '\0';
        r->pos = 0;
        r->len = rest;
    }
    out.type = type;
    out.errors.swap(m_vecErrors);
    return kTaken;
}

int CReplyChecker::next(summary& out) {
    out.type = 0;
    out.errors.clear();
    if (m_ptrContext == nullptr) return REDIS_ERR;
    void* raw = nullptr;
    m_vecErrors.clear();
    // Replies of plain lines (and arrays of them), the replies of a
    // transaction of writes, are taken off the reader's buffer here; its
    // parser would make and hand over a mark for every element. Any other
    // reply is left to redisGetReply; a failed read ends the call as it
    // would (REDIS_ERR, the context holding the error). A context that does
    // not block is read only by redisGetReply, which hands out what has
    // come.
    if (m_bInstalled && m_ptrContext->err == 0 && (m_ptrContext->flags & REDIS_BLOCK) != 0) {
        const int taken = takeSimple(out);
        if (taken == kTaken) return REDIS_OK;
        if (taken == kFailed) return REDIS_ERR;
        m_vecErrors.clear();
    }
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
