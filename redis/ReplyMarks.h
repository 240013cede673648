// Reply marks: what a lean hiredis reader (CReplyChecker, CElementReader)
// hands the parser instead of a reply object. Each reply type has the
// address of one byte as its mark, so a parent learns its children's types
// without any allocation.
#ifndef QORVANE_REDIS_REPLYMARKS_H
#define QORVANE_REDIS_REPLYMARKS_H

namespace vyx_service {
namespace replymarks {

// One byte per reply type (REDIS_REPLY_STRING .. REDIS_REPLY_ERROR are 1 .. 6).
inline char g_arrMarks[8];

inline void* markOf(int type) {
    return &g_arrMarks[type];
}

// The type a mark stands for; 0 for anything else.
inline int typeOfMark(const void* mark) {
    const auto offset = static_cast<const char*>(mark) - g_arrMarks;
    return offset > 0 && offset < static_cast<long>(sizeof(g_arrMarks)) ? static_cast<int>(offset)
                                                                        : 0;
}

}  // namespace replymarks
}  // namespace vyx_service

#endif  // QORVANE_REDIS_REPLYMARKS_H
