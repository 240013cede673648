// CWireText: a growable byte buffer for encoded commands that never fills
// the bytes it gains, and keeps kSlack writable bytes past any room asked
// for, so that a writer may copy whole blocks (copyLoose) and let the last
// one run over the end:
//
//   CWireText out;
//   char* p = out.extend(n);        // room for n bytes (and the slack)
//   copyLoose(p, src, len);         // len <= n; src readable len + kSlack
//   out.setSize(out.size() + len);
//
// A std::string would zero every byte it grows by before it is written.
// Not thread-safe.
#ifndef QORVANE_REALTIME_WIRETEXT_H
#define QORVANE_REALTIME_WIRETEXT_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace vyx_service {

// Copies n bytes as whole blocks of kSlack bytes: writes and reads up to
// kSlack - 1 bytes past the n. Every copy of a block is two vector moves,
// where a copy of n bytes is a call that decides by n.
constexpr size_t kWireSlack = 32;
inline void copyLoose(char* dst, const char* src, size_t n) {
    for (size_t i = 0; i < n; i += kWireSlack)
        std::memcpy(dst + i, src + i, kWireSlack);
}

class CWireText {
  public:
    static constexpr size_t kSlack = kWireSlack;

    const char* data() const { return m_ptrData.get(); }
    size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    std::string_view view() const { return std::string_view(m_ptrData.get(), m_nSize); }
    size_t capacity() const { return m_nCapacity; }

    // Empties the text, keeping its memory.
    void clear() { m_nSize = 0; }
    // Where byte size() goes, with room for n more bytes and kSlack past
    // them; grows (keeping the bytes so far) when there is not.
    char* extend(size_t n) {
        if (m_nSize + n + kSlack > m_nCapacity) grow(m_nSize + n + kSlack);
        return m_ptrData.get() + m_nSize;
    }
    // The text's end after a writer filled bytes from extend(); at most
    // the size plus the room asked for.
    void setSize(size_t n) { m_nSize = n; }
    void append(std::string_view s) {
        std::memcpy(extend(s.size()), s.data(), s.size());
        m_nSize += s.size();
    }
    void swap(CWireText& other) noexcept {
        m_ptrData.swap(other.m_ptrData);
        std::swap(m_nSize, other.m_nSize);
        std::swap(m_nCapacity, other.m_nCapacity);
    }

  private:
    void grow(size_t need) {
        size_t capacity = m_nCapacity < 256 ? 256 : m_nCapacity;
        while (capacity < need)
            capacity *= 2;
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (m_nSize != 0) std::memcpy(bigger.get(), m_ptrData.get(), m_nSize);
        m_ptrData.swap(bigger);
        m_nCapacity = capacity;
    }

    std::unique_ptr<char[]> m_ptrData;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_WIRETEXT_H
