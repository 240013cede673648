// Limits of one subscription request that a web client publishes on
// "notice:collection:topic". A request is handled whole on the listener's
// thread, so its size bounds how long the listener is busy and how much
// memory the relay needs for it:
//
//   std::string reason;
//   if (!subRequestWithinLimits(payload, reason)) { ... refuse, log reason ... }
//
// A refused request changes nothing: the points booked before stay booked.
#ifndef QORVANE_MESSAGE_REQUESTLIMITS_H
#define QORVANE_MESSAGE_REQUESTLIMITS_H

#include <cstddef>
#include <string>
#include <string_view>

namespace vyx_service {

// Largest request, in bytes.
constexpr size_t kSubRequestMaxBytes = 8 * 1024 * 1024;
// Most entries of the request's top-level array.
constexpr size_t kSubRequestMaxEntries = 200000;

// Entries of the top-level JSON array `text` starts with, counted without
// parsing (commas outside strings and nested values); counting stops once
// `stopAbove` is exceeded. Text that is no array counts as 0 entries (the
// parser then rejects it).
size_t topLevelEntries(std::string_view text, size_t stopAbove);

// True when `request` is within both limits; otherwise false with `reason`
// naming the limit exceeded.
bool subRequestWithinLimits(std::string_view request, std::string& reason);

}  // namespace vyx_service

#endif  // QORVANE_MESSAGE_REQUESTLIMITS_H
