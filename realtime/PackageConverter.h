// CPackageConverter: turns one data-change package (the bytes of an
// SRealTimeDataPkg) into a batch of value records for the points of a book,
// and encodes a batch's values as SET and PUBLISH commands.
//
// Conversion is split in two so that a value that a newer one supersedes
// before it is written costs no text at all:
//
//   CPackageConverter conv;
//   if (conv.read(data, size)) {          // the four lists, viewing `data`
//       for (int l = 0; l < kPackageLists; ++l)
//           conv.convertList(static_cast<packageList>(l), book, batch);
//   }
//   ... coalescing marks superseded values (realtime/ValueBacklog.h) ...
//   CPackageConverter::encode(book, batch, slotSent);   // SET + PUBLISH
//
// convertList keeps, for a value of a booked point of three parts, only its
// number, status bits and slot; the key and JSON come from the book's fixed
// texts when the batch is encoded. Any other value (a record in another
// table's list, a tag not of three parts) has its key and JSON made at once.
//
// The status table translates the platform status word into web status
// bits: one mask per platform bit, for digital and mix points and for
// analog and accumulator points.
//
// Not thread-safe: the relay's timer thread owns its converter; the book
// passed in is read only, under the relay's lock.
#ifndef QORVANE_REALTIME_PACKAGECONVERTER_H
#define QORVANE_REALTIME_PACKAGECONVERTER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/RealDataRecords.h"
#include "realtime/PackageReader.h"
#include "realtime/ValueBacklog.h"
#include "realtime/ValueBook.h"

namespace vyx_idlfile {
class SRealTimeDataPkg;
}

namespace vyx_service {

// Fills key (A.B.N.C), type, precision and time stamp of a record from the
// platform tag A.B.C; false (logged) for a tag not of three parts.
bool makeTiloItem(tiloItem& item, const std::string& tag, int type);

class CPackageConverter {
  public:
    CPackageConverter();
    ~CPackageConverter();
    CPackageConverter(const CPackageConverter&) = delete;
    CPackageConverter& operator=(const CPackageConverter&) = delete;

    // Clears and fills the status table (the constructor does it too).
    void fillStatusTables();

    // Web status bits of a platform status word.
    uint32_t analogWorth(uint32_t status) const;   // analog and accumulator points
    uint32_t digitalWorth(uint32_t status) const;  // digital and mix points

    // Reads a package into the four lists; false (logged) when the bytes
    // are not a package, and the lists are then empty. The lists view the
    // bytes: they stay valid while `data` does and until the next read.
    bool read(const char* data, uint64_t size);
    const packageLists& lists() const { return m_objLists; }

    // Appends to `batch` one value per record of list `which` read last
    // whose point is in `book` (in list order; others are skipped).
    void convertList(packageList which, const CValueBook& book, valueBatch& batch) const;

    // Encodes SET and PUBLISH of every live value of `batch` into its
    // commands, making the booked values' JSON from `book` (the book they
    // were converted with), and points each value's key and JSON ranges at
    // the encoded bytes. Marks the slot of every booked value written in
    // `slotSent` (sized to the book's slots).
    static void encode(const CValueBook& book, valueBatch& batch, std::vector<uint8_t>& slotSent);

  private:
    // Adds a value whose key and JSON are made already.
    static void addMade(valueBatch& batch, const std::string& key, const std::string& json);

    uint32_t m_arrDigitalMask[32] = {};
    uint32_t m_arrAnalogMask[32] = {};
    // The package read last: its records view the bytes read, or m_ptrPkg's
    // strings when the generated parser read it.
    packageLists m_objLists;
    std::unique_ptr<vyx_idlfile::SRealTimeDataPkg> m_ptrPkg;  // reused for every parse
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_PACKAGECONVERTER_H
