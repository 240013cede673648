// Huge pages for large blocks that are filled at once: a book of 100 000
// points writes tens of megabytes while a request is booked, and each 4 KiB
// page first touched is a fault of its own (costly under virtualisation).
// Advised as huge pages, the kernel faults such a block in 2 MiB pieces.
//
//   adviseHugePages(text.data(), text.capacity());   // before it is written
//   std::vector<T, hugePageAllocator<T>> table(n);     // advised when large
//
// A hint: where the kernel gives no huge pages nothing changes. Any thread.
#ifndef QORVANE_COMMON_HUGEPAGES_H
#define QORVANE_COMMON_HUGEPAGES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace vyx_service {

constexpr size_t kHugePageBytes = size_t{2} << 20;

// Advises the whole 2 MiB pages inside [p, p + size).
inline void adviseHugePages(const void* p, size_t size) {
    const auto begin = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (begin + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
    const uintptr_t last = (begin + size) & ~uintptr_t{kHugePageBytes - 1};
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// An allocator that advises every block of two huge pages or more.
template <typename T>
struct hugePageAllocator {
    using value_type = T;
    // A type aligned beyond what operator new gives (an index entry is
    // aligned to half a cache line) takes the aligned form, as
    // std::allocator does.
    static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;

    hugePageAllocator() = default;
    template <typename U>
    explicit hugePageAllocator(const hugePageAllocator<U>& /*other*/) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        void* p = kOverAligned ? ::operator new(bytes, std::align_val_t(alignof(T)))
                               : ::operator new(bytes);
        if (bytes >= 2 * kHugePageBytes) adviseHugePages(p, bytes);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t /*n*/) {
        if (kOverAligned) {
            ::operator delete(p, std::align_val_t(alignof(T)));
        } else {
            ::operator delete(p);
        }
    }

    template <typename U>
    bool operator==(const hugePageAllocator<U>& /*other*/) const {
        return true;
    }
    template <typename U>
    bool operator!=(const hugePageAllocator<U>& /*other*/) const {
        return false;
    }
};

}  // namespace vyx_service

#endif  // QORVANE_COMMON_HUGEPAGES_H
