// CReplyChecker: reads the replies of a pipelined batch only to check them.
//
// hiredis makes a reply object for every reply and every element of an
// EXEC array, each one or two allocations, and the caller frees them right
// away; for a transaction of thousands of commands that is most of the cost
// of reading its replies. While a checker lives, the context's reader makes
// no objects: each reply read is summarised as its type and the texts of
// the error replies in it (its own, or its elements' inside an array).
//
//   CReplyChecker checker(context);
//   CReplyChecker::summary s;
//   while (owed-- > 0 && checker.next(s) == REDIS_OK) { ... s.type, s.errors ... }
//
// Only one checker per context at a time, on the thread that reads it.
// When the reader cannot be switched (a reply half read), replies are read
// as objects and summarised the same way.
#ifndef QORVANE_REDIS_CREPLYCHECKER_H
#define QORVANE_REDIS_CREPLYCHECKER_H

#include <hiredis/hiredis.h>

#include <string>
#include <utility>
#include <vector>

namespace vyx_service {

class CReplyChecker {
  public:
    struct summary {
        int type = 0;  // REDIS_REPLY_* of the reply itself
        // Error texts in the reply, in order; `first` is true for an error
        // inside an array.
        std::vector<std::pair<bool, std::string>> errors;
    };

    explicit CReplyChecker(redisContext* context);
    // Gives the reader its own functions back, unless it holds part of a
    // reply made by the checker's (only after a failed read: the context
    // is dead then and is only freed).
    ~CReplyChecker();
    CReplyChecker(const CReplyChecker&) = delete;
    CReplyChecker& operator=(const CReplyChecker&) = delete;

    // Reads the next reply (waiting for it); REDIS_OK with `out` filled, or
    // REDIS_ERR on a context error (out.type 0).
    int next(summary& out);
    // True while the reader makes no objects (false: read as objects).
    bool lean() const { return m_bInstalled; }

    // Called by the reader's functions (internal).
    void noteError(bool inArray, const char* text, size_t len);

  private:
    enum { kTaken, kTakeNot, kFailed };
    // Buffer bytes read past which the rest is moved to its start.
    static constexpr size_t kCompactAt = 64 * 1024;
    // A whole reply of plain lines (or an array of them), read off the
    // reader's buffer, reading more as needed: kTaken (into `out`);
    // kTakeNot, with nothing taken, when it is another kind of reply or
    // the reader is in the middle of one; kFailed when a read failed (the
    // context records it).
    int takeSimple(summary& out);
    // The reply taken ends at byte `to` of the buffer: the reader moves
    // past it.
    int consume(summary& out, int type, size_t to);
    // Sends what waits to be sent, then reads what the server sent (one
    // read, waiting); false on a failure, which the context records.
    bool readMore();

    redisContext* m_ptrContext;
    redisReplyObjectFunctions* m_ptrSaved = nullptr;
    bool m_bInstalled = false;
    std::vector<std::pair<bool, std::string>> m_vecErrors;  // of the reply being read
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CREPLYCHECKER_H
