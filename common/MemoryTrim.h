// Gives the heap that the process freed back to the system (glibc's
// malloc_trim), after work that leaves megabytes of freed memory behind
// (a long control line, a large alarm list, a full rewrite):
//
//   trimFreedMemory();
//
// Calls from different threads are made one at a time. In a build whose
// allocator replaces glibc's (AddressSanitizer, ThreadSanitizer), glibc's
// heap is first set up by malloc_trim itself, and that set-up is not safe
// against a second thread doing the same: two first calls at once read a
// half-made arena list and crash. With glibc's own allocator the heap is set
// up by the first malloc, before any thread; a trim takes milliseconds
// anyway, so waiting for another one costs nothing that matters.
#ifndef QORVANE_COMMON_MEMORYTRIM_H
#define QORVANE_COMMON_MEMORYTRIM_H

#include <malloc.h>

#include "common/ThreadAnnotations.h"

namespace vyx_service {

inline void trimFreedMemory() {
    static CMutex mutex;
    CMutexLock lock(mutex);
    ::malloc_trim(0);
}

}  // namespace vyx_service

#endif  // QORVANE_COMMON_MEMORYTRIM_H
