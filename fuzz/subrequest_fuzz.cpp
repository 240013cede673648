// A subscription request as a web client publishes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "message/CRealDataSubJson.h"
#include "message/RequestLimits.h"

// Turns the raw input into one request text and hands it to the parser only when the limits check
// accepts it; the parsed result and any error are discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    std::string reason;
    if (!vyx_service::subRequestWithinLimits(request, reason)) return 0;
    vyx_service::subInfo info;
    std::string error;
    vyx_service::CRealDataSubJson().parse(request, info, error);
    return 0;
}
