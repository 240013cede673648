// CRealDataSubJson: the JSON of the real-time relay. It parses subscription
// requests (a JSON array of point addresses A.B.N.C, published by web clients
// on "notice:collection:topic") and writes the value JSON of one record.
//
//   subInfo info;
//   std::string error;
//   if (!CRealDataSubJson().parse(R"(["S01.AI.1.T101"])", info, error)) { ... error ... }
//   // info.items[0]: table "analog", tag "S01.AI.T101", column "value"
//
//   std::string json;
//   CRealDataSubJson().tiloItemToJson(item, json);
//   // {"tagName":"S01.AI.1.T101","type":1,"precision":3,"value":"21.500000",
//   //  "timestamp":1700000000123,"worth":0,"desc":"Room temperature"}
//
// Stateless; any thread may use its own instance.
#ifndef QORVANE_MESSAGE_CREALDATASUBJSON_H
#define QORVANE_MESSAGE_CREALDATASUBJSON_H

#include <string>

#include "message/RealDataRecords.h"

namespace vyx_service {

class CRealDataSubJson {
  public:
    // Parses one request into `info` (one entry per array element). False
    // only when the text is not a JSON array; `error` then holds the reason.
    // Entries that are not strings, do not have four dot-separated parts or
    // name a table code outside 0 to 3 are logged at ERROR and left empty.
    bool parse(const std::string& json, subInfo& info, std::string& error);

    // Writes the compact value JSON of one record into `json` (members in the
    // order tagName, type, precision, value, timestamp, worth, desc; strings
    // as UTF-8 with only the escapes JSON requires). False, with `json`
    // empty, if writing fails.
    bool tiloItemToJson(const tiloItem& item, std::string& json);
};

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_CREALDATASUBJSON_H
