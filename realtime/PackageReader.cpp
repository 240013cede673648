// readPackageWire and readPackageParsed: see PackageReader.h.
#include "realtime/PackageReader.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/idl/RealTimeData.pb.h"
#include "realtime/PackageWire.h"

namespace vyx_service {
namespace {

// readFixed in PackageWire.h fills floats and doubles with memcpy, and protobuf stores them lowest
// byte first. On a big-endian host their bytes would come out reversed, while varints, built by
// shifts, would still read correctly.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "fixed32 and fixed64 fields are copied as they lie in the bytes");

using vyx_idlfile::SAiRealTimeData;
using vyx_idlfile::SDiRealTimeData;
using vyx_idlfile::SMiRealTimeData;
using vyx_idlfile::SPiRealTimeData;
using vyx_idlfile::SRealTimeDataPkg;

// Field numbers are anonymous enums of each message: compared as ints.
constexpr int number(int field) {
    return field;
}
// The value field is left out because its accessor name differs between the record types; it is
// checked separately below.
template <typename Record>
constexpr bool sharesNumbering() {
    return number(Record::kStrtablenameFieldNumber) ==
               number(SAiRealTimeData::kStrtablenameFieldNumber) &&
           number(Record::kStrtagnameFieldNumber) ==
               number(SAiRealTimeData::kStrtagnameFieldNumber) &&
           number(Record::kUstatusFieldNumber) == number(SAiRealTimeData::kUstatusFieldNumber);
}
static_assert(sharesNumbering<SDiRealTimeData>() && sharesNumbering<SMiRealTimeData>() &&
                  sharesNumbering<SPiRealTimeData>(),
              "every record type numbers table, tag and status alike");
// The reader's numbers (realtime/PackageWire.h) are the schema's, so that
// a change of the schema stops the build instead of mislabelling records.
static_assert(number(SAiRealTimeData::kStrtablenameFieldNumber) == wire::kTableField &&
                  number(SAiRealTimeData::kStrtagnameFieldNumber) == wire::kTagField &&
                  number(SAiRealTimeData::kFvalueFieldNumber) == wire::kValueField &&
                  number(SDiRealTimeData::kNvalueFieldNumber) == wire::kValueField &&
                  number(SPiRealTimeData::kDvalueFieldNumber) == wire::kValueField &&
                  number(SAiRealTimeData::kUstatusFieldNumber) == wire::kStatusField,
              "the reader's field numbers are the schema's");
// Ties the mix list to wire::kValueField through the digital list, which the assertion above
// compares with it directly.
static_assert(number(SMiRealTimeData::kNvalueFieldNumber) ==
                  number(SDiRealTimeData::kNvalueFieldNumber),
              "digital and mix values share their field");
// A key is (field << 3) | wire type. Field 15 gives at most 127, which fits one varint byte; field
// 16 gives 128, which sets the continuation bit and needs a second byte.
static_assert(SAiRealTimeData::kFvalueFieldNumber < 16 &&
                  SPiRealTimeData::kDvalueFieldNumber < 16 &&
                  SDiRealTimeData::kNvalueFieldNumber < 16 &&
                  SAiRealTimeData::kUstatusFieldNumber < 16,
              "the reader takes one-byte keys only");
// The wire types above follow from the field types.
static_assert(std::is_same_v<decltype(std::declval<SAiRealTimeData>().fvalue()), float>);
static_assert(std::is_same_v<decltype(std::declval<SPiRealTimeData>().dvalue()), double>);
static_assert(std::is_same_v<decltype(std::declval<SDiRealTimeData>().nvalue()), int32_t>);
static_assert(std::is_same_v<decltype(std::declval<SMiRealTimeData>().nvalue()), int32_t>);
static_assert(std::is_same_v<decltype(std::declval<SAiRealTimeData>().ustatus()), uint32_t>);
// A list's field number is its index + 1 (readPackageWire).
static_assert(number(SRealTimeDataPkg::kStairtdFieldNumber) == number(kAnalogList) + 1 &&
                  number(SRealTimeDataPkg::kStdirtdFieldNumber) == number(kDigitalList) + 1 &&
                  number(SRealTimeDataPkg::kStmirtdFieldNumber) == number(kMixList) + 1 &&
                  number(SRealTimeDataPkg::kStpirtdFieldNumber) == number(kAccumulatorList) + 1,
              "the package's lists are fields 1 to 4 in list order");

// `valueOf` hides the differing value accessors and types. The loop must bind `r` by reference:
// views into a copy's strings would dangle after each pass.
template <typename Records, typename ValueOf>
void viewList(const Records& records, std::vector<packageRecord>& out, ValueOf valueOf) {
    out.reserve(static_cast<size_t>(records.size()));
    for (const auto& r : records)
        out.push_back(packageRecord{r.strtablename(), r.strtagname(), valueOf(r), r.ustatus()});
}

}  // namespace

void packageLists::clear() {
    for (auto& l : list)
        l.clear();
}

// Checks only keys and lengths and jumps over the record bodies. Two analog records of 10 and 12
// bytes followed by a digital one of 8 give the runs {0, 22, 0} and {22, 30, 1} and the counts 1
// for digital, 2 for analog. After a false return, `runs` and `counts` may hold the records
// scanned before the failure.
bool scanPackageWire(const char* data, size_t size, std::vector<packageRun>& runs,
                     size_t (&counts)[kPackageLists]) {
    runs.clear();
    for (size_t& c : counts)
        c = 0;
    // Keeps every offset within uint32_t, so the casts below lose nothing.
    if (size > static_cast<size_t>(INT32_MAX)) return false;
    const char* p = data;
    const char* const end = data + size;
    // An empty package skips the loop and is valid, with no runs and zero counts.
    while (p != end) {
        const char* const record = p;
        int list = 0;
        if (!wire::listOfKey(static_cast<uint8_t>(*p++), list)) return false;
        size_t length = 0;
        // readLength rejects a length beyond the bytes left, so `p` never passes `end` and the
        // loop can end on equality.
        if (!wire::readLength(p, end, length)) return false;
        p += length;
        ++counts[list];
        const auto begin = static_cast<uint32_t>(record - data);
        const auto after = static_cast<uint32_t>(p - data);
        // Each record starts where the previous one ended, so a change of list is what opens a new
        // run, and the runs cover the package without gaps.
        if (!runs.empty() && runs.back().list == list && runs.back().end == begin) {
            runs.back().end = after;
        } else {
            runs.push_back(packageRun{begin, after, list});
        }
    }
    return true;
}

bool readPackageWire(const char* data, size_t size, packageLists& out) {
    out.clear();
    std::vector<packageRun> runs;
    // Needs no initializer: the scan zeroes the counts before its first return.
    size_t counts[kPackageLists];
    if (!scanPackageWire(data, size, runs, counts)) return false;
    for (int l = 0; l < kPackageLists; ++l)
        out.list[l].reserve(counts[l]);
    // Runs are taken in package order, so records keep their order within a list even when the
    // lists are interleaved.
    for (const packageRun& run : runs) {
        const char* p = data + run.begin;
        const char* const end = data + run.end;
        // The scan measured the same lengths, so the last record of a run ends exactly at `end`.
        while (p != end) {
            packageRecord& r = out.list[run.list].emplace_back();
            // One declined record declines the whole package, leaving the records read so far in
            // `out`.
            if (!wire::readNextRecord(p, end, run.list, r)) return false;
        }
    }
    return true;
}

void readPackageParsed(const vyx_idlfile::SRealTimeDataPkg& pkg, packageLists& out) {
    out.clear();
    // Float and int32 both convert to double exactly, so these values equal those readRecord
    // yields for the same bytes.
    viewList(pkg.stairtd(), out.list[kAnalogList],
             [](const vyx_idlfile::SAiRealTimeData& r) { return static_cast<double>(r.fvalue()); });
    viewList(pkg.stdirtd(), out.list[kDigitalList],
             [](const vyx_idlfile::SDiRealTimeData& r) { return static_cast<double>(r.nvalue()); });
    viewList(pkg.stmirtd(), out.list[kMixList],
             [](const vyx_idlfile::SMiRealTimeData& r) { return static_cast<double>(r.nvalue()); });
    viewList(pkg.stpirtd(), out.list[kAccumulatorList],
             [](const vyx_idlfile::SPiRealTimeData& r) { return r.dvalue(); });
}

}  // namespace vyx_service
