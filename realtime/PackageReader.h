// Reading a data-change package (the bytes of an SRealTimeDataPkg) into its
// four lists of value records.
//
// The relay reads every change the platform sends, so reading is on its
// hottest path, and under overload it reads many times more changes than
// it writes. The generated parser copies each record's table and tag into
// strings of a message object; readPackageWire instead walks the bytes once
// and keeps views into them. It reads the encoding a platform writer gives
// (the known fields, each with its own wire type and a one-byte key) and
// declines anything else: unknown fields, groups, other wire types,
// truncated or malformed bytes. The caller then parses with the generated
// parser (readPackageParsed), whose verdict decides, so a package means
// the same whichever way it is read.
//
//   packageLists lists;
//   if (!readPackageWire(data, size, lists)) {
//       if (!pkg.ParseFromArray(data, size)) ...;   // not a package
//       readPackageParsed(pkg, lists);
//   }
//   for (const packageRecord& r : lists.list[kAnalogList]) ...
#ifndef QORVANE_REALTIME_PACKAGEREADER_H
#define QORVANE_REALTIME_PACKAGEREADER_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vyx_idlfile {
class SRealTimeDataPkg;
}

namespace vyx_service {

// One value record of a package. Table and tag view the bytes read (or the
// parsed message's strings): valid while those live and are not changed.
// An absent field reads as its default: empty text, 0.
struct packageRecord {
    std::string_view table;
    std::string_view tag;
    double value;     // the analog list's float, the digital and mix lists' int32, or the double
    uint32_t status;  // the platform status word
};

// The lists of a package, in field order (field number - 1).
enum packageList { kAnalogList = 0, kDigitalList, kMixList, kAccumulatorList, kPackageLists };

struct packageLists {
    std::vector<packageRecord> list[kPackageLists];
    // Empties every list, keeping its memory.
    void clear();
};

// Consecutive records of one list: the bytes [begin, end) of the package,
// each record there with its key and length.
struct packageRun {
    uint32_t begin;
    uint32_t end;
    int list;
};

// The outer layer of a package in the platform writer's encoding: its runs
// in package order and the record count of each list. False when the bytes
// hold anything else at that layer (a package of more than 2 GiB among
// them); the records' own fields are read later (realtime/PackageWire.h),
// and may still be declined then.
bool scanPackageWire(const char* data, size_t size, std::vector<packageRun>& runs,
                     size_t (&counts)[kPackageLists]);

// Reads a package in the platform writer's encoding; false (with `out` in
// an unspecified state) when the bytes hold anything else, malformed bytes
// among them.
bool readPackageWire(const char* data, size_t size, packageLists& out);

// The lists of a parsed package, viewing its strings.
void readPackageParsed(const vyx_idlfile::SRealTimeDataPkg& pkg, packageLists& out);

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_PACKAGEREADER_H
