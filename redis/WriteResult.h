// The result of every write path of the writers (relay, mirrors, fence).
#ifndef QORVANE_REDIS_WRITERESULT_H
#define QORVANE_REDIS_WRITERESULT_H

namespace vyx_service {

enum class writeResult {
    done,    // every command went through
    failed,  // the connection or a command failed (logged where it was found)
    fenced,  // another node owns the writes, or a watched transaction was
             // discarded because the owner key changed: nothing was written
};

}  // namespace vyx_service

#endif  // QORVANE_REDIS_WRITERESULT_H
