// CPackageWriter: encodes the data-change service's packages (the bytes of
// an SRealTimeDataPkg) straight from the changes.
//
// The service publishes every change of a watched point, millions per
// second under load; building message objects only to serialise them cost
// it more than the changes themselves. The writer gives the very bytes the
// generated SerializeToString gives for the same records: each list's
// records in the order they were added, the lists in field order, every
// field of a record present.
//
//   CPackageWriter writer;
//   writer.add(POINT_ANALOG, "S01.AI.T101", state);
//   std::string payload;
//   writer.finish(payload);   // then writer.clear() for the next package
#ifndef QORVANE_PLATFORM_LOCAL_PACKAGEWRITER_H
#define QORVANE_PLATFORM_LOCAL_PACKAGEWRITER_H

#include "platform/local/StandInOnly.h"

#include <cstddef>
#include <memory>
#include <string>

#include "platform/local/RealTimeDb.h"

namespace vyx_platform {
namespace local {

class CPackageWriter {
  public:
    // Adds one record: the point's table code (PointDatabase.h), tag and
    // state. The value is taken as the table holds it: a float for analog,
    // a 32-bit integer for digital and mix, a double for accumulator.
    void add(int code, const std::string& tag, const PointState& state);
    // The package so far into `out` (replacing its contents).
    void finish(std::string& out) const;
    // Starts the next package; the memory is kept.
    void clear();
    size_t records() const { return m_nRecords; }

  private:
    // Encoded records, written in place (a record is a few dozen bytes, and
    // the service adds millions a second).
    struct byteList {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        size_t capacity = 0;
        // Room for `more` bytes after the end.
        void ensure(size_t more);
        char* end() { return data.get() + size; }
    };
    static constexpr int kLists = 4;
    byteList m_arrLists[kLists];  // the encoded records of each list, by field number - 1
    size_t m_nRecords = 0;
};

}  // namespace local
}  // namespace vyx_platform

#endif  // QORVANE_PLATFORM_LOCAL_PACKAGEWRITER_H
