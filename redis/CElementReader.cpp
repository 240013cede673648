/*
 * Swaps the function table of a hiredis reader for callbacks that report parsed values instead of
 * building reply objects. The constructor installs the table and the destructor puts the saved one
 * back. In between, next() publishes the instance through a thread-local pointer, and
 * redisGetReply runs the callbacks, which lead to length() for the outer array and element() for
 * other values. Without the installed table, next() walks an ordinary reply tree with the same
 * visitor.
 */
#include "redis/CElementReader.h"

#include "redis/RedisReplyGuard.h"
#include "redis/ReplyMarks.h"

namespace vyx_service {
namespace {

// The reader whose context is being read on this thread.
thread_local CElementReader* t_ptrReader = nullptr;

using replymarks::markOf;
using replymarks::typeOfMark;

// hiredis calls this for strings, statuses and errors alike, so the mark takes its type from the
// task.
void* streamString(const redisReadTask* task, char* str, size_t len) {
    if (t_ptrReader != nullptr) t_ptrReader->element(task, str, len);
    return markOf(task->type);
}

void* streamArray(const redisReadTask* task, int elements) {
    if (t_ptrReader != nullptr) {
        // The task's own element count is set only after this call.
        if (task->parent == nullptr) {
            t_ptrReader->length(elements);
        } else {
            t_ptrReader->element(task, nullptr, 0);
        }
    }
    return markOf(REDIS_REPLY_ARRAY);
}

void* streamInteger(const redisReadTask* task, long long /*value*/) {
    if (t_ptrReader != nullptr) t_ptrReader->element(task, nullptr, 0);
    return markOf(REDIS_REPLY_INTEGER);
}

void* streamNil(const redisReadTask* task) {
    if (t_ptrReader != nullptr) t_ptrReader->element(task, nullptr, 0);
    return markOf(REDIS_REPLY_NIL);
}

void streamFree(void* /*mark*/) {}

redisReplyObjectFunctions g_stStreamFunctions = {streamString, streamArray, streamInteger,
                                                 streamNil, streamFree};

bool isText(int type) {
    return type == REDIS_REPLY_STRING || type == REDIS_REPLY_STATUS || type == REDIS_REPLY_ERROR;
}

}  // namespace

CElementReader::CElementReader(redisContext* context) : m_ptrContext(context) {
    if (m_ptrContext == nullptr || m_ptrContext->reader == nullptr) return;
    redisReader* reader = m_ptrContext->reader;
    // Objects of the reader's own functions must not be mixed with marks.
    if (reader->reply != nullptr) return;
    m_ptrSaved = reader->fn;
    reader->fn = &g_stStreamFunctions;
    m_bInstalled = true;
}

CElementReader::~CElementReader() {
    if (!m_bInstalled) return;
    redisReader* reader = m_ptrContext->reader;
    // A reply still half read is built of marks, which the saved functions would take for real
    // objects.
    if (reader->reply == nullptr) reader->fn = m_ptrSaved;
}

void CElementReader::length(int elements) {
    // A null array arrives as -1, which the cast alone would turn into a huge size.
    m_nElements = elements > 0 ? static_cast<size_t>(elements) : 0;
}

// For [a, [b, c], d] the visitor gets index 0 with a, index 1 as an array with null, and index 2
// with d; b and c have a grandparent task and are skipped.
void CElementReader::element(const redisReadTask* task, const char* str, size_t len) {
    // Only the elements of the top-level array (not the reply itself, not
    // what nested arrays hold).
    if (task->parent == nullptr || task->parent->parent != nullptr || m_ptrVisit == nullptr) {
        return;
    }
    const bool text = isText(task->type);
    (*m_ptrVisit)(static_cast<size_t>(task->idx), task->type, text ? str : nullptr, text ? len : 0);
}

int CElementReader::next(const elementVisitor& visit, int& type, size_t& elements) {
    type = 0;
    elements = 0;
    if (m_ptrContext == nullptr) return REDIS_ERR;
    void* raw = nullptr;
    m_nElements = 0;
    m_ptrVisit = &visit;
    t_ptrReader = m_bInstalled ? this : nullptr;
    const int status = redisGetReply(m_ptrContext, &raw);
    t_ptrReader = nullptr;
    m_ptrVisit = nullptr;
    if (m_bInstalled) {
        // The visitor may already have received some elements by now, so a caller must be ready to
        // discard partial results.
        if (status != REDIS_OK || m_ptrContext->err != 0) return REDIS_ERR;
        type = typeOfMark(raw);
        elements = type == REDIS_REPLY_ARRAY ? m_nElements : 0;
        return REDIS_OK;
    }
    redisReply* reply = static_cast<redisReply*>(raw);
    RedisReplyGuard guard(reply);
    if (status != REDIS_OK || m_ptrContext->err != 0) return REDIS_ERR;
    // No error and no reply counts as success, with type left at 0.
    if (reply == nullptr) return REDIS_OK;
    type = reply->type;
    if (type != REDIS_REPLY_ARRAY) return REDIS_OK;
    elements = reply->elements;
    for (size_t k = 0; k < reply->elements; ++k) {
        const redisReply* e = reply->element[k];
        const bool text = isText(e->type);
        visit(k, e->type, text ? e->str : nullptr, text ? e->len : 0);
    }
    return REDIS_OK;
}

}  // namespace vyx_service
