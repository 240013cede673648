// CElementReader: reads one reply, handing the elements of an array reply
// to a visitor as they are parsed, without reply objects.
//
// hiredis makes an object for every element of an array reply (two
// allocations for a string) and all of them stay until the whole reply is
// freed: a sorted set of 100 000 members read WITHSCORES is 200 000
// elements, some 20 MB held at once for a moment. While a reader lives, the
// context's reader makes no objects: each element of the top-level array
// goes to the visitor at once, and nothing of it is kept.
//
//   CElementReader reader(context);
//   int type = 0;
//   size_t elements = 0;
//   if (reader.next([&](size_t index, int type, const char* str, size_t len) { ... },
//                   type, elements) == REDIS_OK) ...
//
// Only one reader per context at a time, on the thread that reads it (it
// shares the way CReplyChecker switches the reader's functions). When the
// reader cannot be switched (a reply half read), the reply is read as an
// object and its elements are visited from it alike.
#ifndef QORVANE_REDIS_CELEMENTREADER_H
#define QORVANE_REDIS_CELEMENTREADER_H

#include <hiredis/hiredis.h>

#include <cstddef>
#include <functional>

namespace vyx_service {

class CElementReader {
  public:
    // One element of the top-level array, in order: its position, its
    // reply type (REDIS_REPLY_*) and, for a string, status or error, its
    // bytes (valid during the call only; null and 0 for other types).
    // Elements of nested arrays are not visited.
    using elementVisitor = std::function<void(size_t index, int type, const char* str, size_t len)>;

    explicit CElementReader(redisContext* context);
    // Gives the reader its own functions back (see CReplyChecker).
    ~CElementReader();
    CElementReader(const CElementReader&) = delete;
    CElementReader& operator=(const CElementReader&) = delete;

    // Reads the next reply (waiting for it): REDIS_OK with `type` the
    // reply's type and, for an array, `elements` its length (each element
    // visited); REDIS_ERR on a context error (type 0).
    int next(const elementVisitor& visit, int& type, size_t& elements);

    // Called by the reader's functions (internal): the length of the
    // top-level array, and each value read.
    void length(int elements);
    void element(const redisReadTask* task, const char* str, size_t len);

  private:
    redisContext* m_ptrContext;
    redisReplyObjectFunctions* m_ptrSaved = nullptr;
    bool m_bInstalled = false;
    const elementVisitor* m_ptrVisit = nullptr;  // during next() only
    size_t m_nElements = 0;                      // length of the top-level array being read
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_CELEMENTREADER_H
