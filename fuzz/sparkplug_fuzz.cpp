// What an MQTT peer sends the Sparkplug B host: a topic and a payload (the
// input up to its first newline is the topic, the rest the payload), through
// the topic parser, the payload decoder, the session rules of one book kept
// across inputs (so births, aliases and sequences of earlier inputs apply)
// and the value conversion into every point table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sparkplug/SpbPayload.h"
#include "platform/sparkplug/SpbSession.h"
#include "platform/sparkplug/SpbTopic.h"
#include "platform/sparkplug/SpbValue.h"

namespace {

using namespace vyx_platform::sparkplug;

void convert(const spbVerdict& v) {
    for (const spbResolved& r : v.metrics) {
        for (int code = -1; code <= 4; ++code) {
            double value = 0;
            std::string why;
            spbPointValue(*r.metric, r.datatype, code, value, why);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<CSpbSessionBook> book;
    static unsigned runs = 0;
    static int64_t now = 0;
    // A fresh book now and then keeps its size bounded.
    if (!book || ++runs % 4096 == 0) {
        spbSessionSettings settings;
        settings.maxNodes = 64;
        settings.maxParked = 8;
        book = std::make_unique<CSpbSessionBook>(settings);
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string topicText = input.substr(0, newline);
    const std::string payloadText = newline == std::string::npos ? "" : input.substr(newline + 1);
    now += 137;

    spbTopic topic;
    std::string why;
    if (parseSpbTopic(topicText, topic, why) != 0) return 0;
    spbPayload payload;
    if (decodeSpbPayload(payloadText.data(), payloadText.size(), payload, why) != 0) return 0;
    // What decodes encodes again, and decodes to the same metrics.
    const std::string again = encodeSpbPayload(payload);
    spbPayload back;
    if (decodeSpbPayload(again.data(), again.size(), back, why) != 0 ||
        back.metrics.size() != payload.metrics.size()) {
        __builtin_trap();
    }
    spbVerdict verdict;
    book->handle(topic, payload, now, verdict);
    convert(verdict);
    if (verdict.nodeBirth) {
        for (const spbParked& p : book->takeParked(topic.group, topic.edgeNode)) {
            spbVerdict v;
            book->handle(p.topic, p.payload, now, v);
            convert(v);
        }
    }
    book->tick(now);
    book->nodesOnline();
    book->devicesOnline();
    return 0;
}
