// CPackageConverter: turns one data-change package (the bytes of an
// SRealTimeDataPkg) into a batch of value records for the points of a book,
// and encodes a batch's values as SET and PUBLISH commands.
//
// Conversion is split in two so that a value that a newer one supersedes
// before it is written costs no text at all:
//
//   CPackageConverter conv;
//   if (conv.read(data, size)) {          // views `data` until converted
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
    // analog and accumulator points
    uint32_t analogWorth(uint32_t status) const { return worthOf(status, m_arrAnalogByByte); }
    // digital and mix points
    uint32_t digitalWorth(uint32_t status) const { return worthOf(status, m_arrDigitalByByte); }

    // Reads a package: its outer layer in the platform writer's encoding,
    // whose records are then read as they are converted, or else the whole
    // package with the generated parser. False (logged) when the bytes are
    // not a package. The records view the bytes: `data` must stay valid
    // and unchanged until the package is converted.
    bool read(const char* data, uint64_t size);
    // Records of list `which` in the package read last.
    size_t listSize(packageList which) const { return m_arrCount[which]; }

    // Appends to `batch` one value per record of list `which` of the
    // package read last whose point is in `book` (in list order; others
    // are skipped). Called for every list of a package in turn, with the
    // same book and batch. A record the writer's encoding does not explain
    // makes the generated parser read the package again; when it finds the
    // bytes are no package after all (logged), what the package's earlier
    // lists added is taken out of the batch again, nothing more is added,
    // and rejected() is true.
    void convertList(packageList which, const CValueBook& book, valueBatch& batch);
    // The package read last proved not to be one while it was converted.
    bool rejected() const { return m_bRejected; }

    // Encodes SET and PUBLISH of every live value of `batch` into its
    // commands, making the booked values' JSON from `book` (the book they
    // were converted with). With `written`, appends to it where each
    // encoded value's key and JSON lie in the commands, in order. Marks the
    // slot of every booked value written in `slotSent` (sized to the book's
    // slots); returns how many slots it marked that were not marked before.
    static size_t encode(const CValueBook& book, valueBatch& batch, std::vector<uint8_t>& slotSent,
                         std::vector<textRange>* written = nullptr);

  private:
    // Adds a value whose key and JSON are made already.
    static void addMade(valueBatch& batch, const std::string& key, const std::string& json);
    // The lists of the package with the generated parser; false (logged)
    // when the bytes are not a package.
    bool readParsed();
    // Converts the records `next` hands out, one per call until it returns
    // false: they are read, hashed and their index entries fetched in
    // groups, then looked up.
    template <typename Next>
    void convertRecords(packageList which, const CValueBook& book, valueBatch& batch, Next next);
    // One record: a booked value in place, anything else by convertMade.
    void convertRecord(packageList which, const CValueBook& book, valueBatch& batch,
                       const packageRecord& r, int code, uint64_t hash) const;
    // A record of a point in another table's list or of a tag not of three
    // parts: its key and JSON made at once. Kept out of line, so that the
    // booked values' path stays small.
    __attribute__((noinline)) void convertMade(packageList which, const CValueBook& book,
                                               valueBatch& batch, const packageRecord& r,
                                               uint32_t slot) const;

    // The masks of every platform bit, OR-ed per byte value of the status
    // word: four loads translate any word, whatever bits it has.
    using byteTable = uint32_t[4][256];
    static uint32_t worthOf(uint32_t status, const byteTable& table) {
        return table[0][status & 0xFFu] | table[1][(status >> 8) & 0xFFu] |
               table[2][(status >> 16) & 0xFFu] | table[3][status >> 24];
    }
    static void fillByteTable(const uint32_t (&masks)[32], byteTable& table);
    // Web status bits of a status word of a record of list `which`: the
    // digital and mix lists' read as a digital point's.
    uint32_t listWorth(packageList which, uint32_t status) const {
        return which == kDigitalList || which == kMixList ? digitalWorth(status)
                                                          : analogWorth(status);
    }

    byteTable m_arrDigitalByByte = {};
    byteTable m_arrAnalogByByte = {};
    // The package read last: its bytes, and either its runs (read off the
    // bytes) or its lists (the generated parser's, viewing m_ptrPkg).
    const char* m_pData = nullptr;
    uint64_t m_ullSize = 0;
    bool m_bWire = false;
    std::vector<packageRun> m_vecRuns;
    size_t m_arrCount[kPackageLists] = {};
    packageLists m_objLists;
    std::unique_ptr<vyx_idlfile::SRealTimeDataPkg> m_ptrPkg;  // reused for every parse
    // Where the package's values begin in the batch, for taking them out
    // again; set by its first convertList.
    bool m_bMarked = false;
    size_t m_nValuesMark = 0;
    size_t m_nTextMark = 0;
    size_t m_nMadeMark = 0;
    bool m_bRejected = false;
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_PACKAGECONVERTER_H
