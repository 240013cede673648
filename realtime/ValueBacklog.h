// CValueBacklog: the relay's packages converted and not yet written, and the
// coalescing that keeps a slow server from costing anything but stale
// values.
//
// Each data-change package becomes one valueBatch. While more than one
// waits, a value that a later batch brings again for the same booked point
// supersedes the earlier one: every value of that point in the older batch
// is marked superseded (and not written), so each point's newest value is
// written once, in order, whatever the backlog. Under overload most values
// are superseded, so a push costs one store per value into a table by
// slot, and the marking happens once, when a batch leaves the backlog,
// without touching the other batches. Within one batch every
// value is written, in order. A batch is still one transaction; one whose
// every value was superseded is not written at all.
//
//   std::unique_ptr<valueBatch> b = backlog.takeSpare();   // cleared, memory kept
//   ... convert a package into *b ...
//   backlog.follow(bookGeneration);     // drops what an older book made
//   backlog.push(std::move(b));         // coalesces when two or more wait
//   auto oldest = backlog.popOldest();  // to write; then backlog.recycle(...)
//
// Points are named by their slot in the book (realtime/ValueBook.h), so the
// coalescing hashes nothing per value. Not thread-safe: the relay's timer
// thread owns it.
#ifndef QORVANE_REALTIME_VALUEBACKLOG_H
#define QORVANE_REALTIME_VALUEBACKLOG_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "realtime/WireText.h"

namespace vyx_service {

// Where a value's key and JSON lie in a text.
struct textRange {
    uint32_t keyOff, keyLen, jsonOff, jsonLen;
};

// One value of a batch. A value of a booked point keeps what its JSON needs
// and gets key and JSON only when it is written (a superseded one never
// costs a JSON); any other (a record in another table's list, a tag not of
// three parts) has them made at once, in the batch's text. Small, because
// under overload one is made for every change offered and read again by
// the coalescing.
struct valueRef {
    double number;  // the value: "%f" text when `fixed`, else decimal
    uint32_t worth;
    uint32_t slot;  // the booked point's slot; else its key and JSON's place in `made`
    bool booked;    // false: key and JSON already made
    bool fixed;
    bool superseded;  // a later waiting package brings a newer value of the point
};

// A value of a booked point: key and JSON come from the book when written.
inline valueRef bookedValue(double number, uint32_t worth, bool fixed, uint32_t slot) {
    return valueRef{number, worth, slot, true, fixed, false};
}
// A value whose key and JSON are made: the batch's made[made].
inline valueRef madeValue(uint32_t made) {
    return valueRef{0.0, 0, made, false, false, false};
}

// One package turned into value records.
struct valueBatch {
    std::string text;              // keys and JSON texts made at conversion
    std::vector<textRange> made;   // the made values' key and JSON in `text`
    CWireText commands;            // SET and PUBLISH of every live value, encoded
    std::vector<valueRef> values;  // in package order
    // The values not superseded, in order, when `liveListed`: settle lists
    // them as it marks, so that encoding need not pass over every value
    // again; else a scratch of encoding.
    std::vector<valueRef> liveValues;
    bool liveListed = false;
    size_t live = 0;              // values not superseded
    int64_t timestamp = 0;        // when its records were made (ms since 1970)
    uint64_t bookGeneration = 0;  // book the values were made from
    uint64_t seq = 0;             // its place in the backlog (later: larger)
    bool indexed = false;         // its values are in the coalescing index
    // When it joined the backlog.
    std::chrono::steady_clock::time_point taken{};
};

class CValueBacklog {
  public:
    // At most `maxBatches` are kept for reuse.
    explicit CValueBacklog(size_t maxBatches) : m_nMaxSpare(maxBatches) {}

    bool empty() const { return m_deqBatch.empty(); }
    // When the oldest waiting batch joined the backlog; only while one waits.
    std::chrono::steady_clock::time_point oldestTaken() const { return m_deqBatch.front()->taken; }
    size_t size() const { return m_deqBatch.size(); }

    // A batch to convert into: a written one's memory when there is one.
    std::unique_ptr<valueBatch> takeSpare();
    // Drops every waiting batch when the book changed since they were made
    // (their slots name other points now); the new book's subscriptions
    // bring every current value anyway.
    void follow(uint64_t bookGeneration);
    // Appends a converted batch (its `live` set to its value count) and,
    // when two or more wait, coalesces them.
    void push(std::unique_ptr<valueBatch> batch);
    // The oldest batch, out of the coalescing; null when none waits.
    std::unique_ptr<valueBatch> popOldest();
    // Keeps a written batch's memory for a later package (cleared).
    void recycle(std::unique_ptr<valueBatch> batch);
    // Drops every waiting batch.
    void drop();

  private:
    // Records the batch as the newest holder of each of its points.
    void index(valueBatch& batch);
    // Marks the values of a batch leaving the backlog that a later waiting
    // batch brings again, and counts and lists the rest.
    void settle(valueBatch& batch) const;

    std::deque<std::unique_ptr<valueBatch>> m_deqBatch;  // oldest first
    // Booked point (by slot) -> seq of the newest indexed batch holding a
    // value of it. Sequence numbers only grow, so an entry left by a batch
    // that was written or dropped is smaller than that of any batch still
    // waiting after it, and needs no clearing.
    std::vector<uint64_t> m_vecNewest;
    uint64_t m_ullSeq = 0;                                // seq of the batch pushed last
    std::vector<std::unique_ptr<valueBatch>> m_vecSpare;  // written batches kept for reuse
    size_t m_nMaxSpare;
    uint64_t m_ullGeneration = 0;  // book generation of the waiting batches
};

}  // namespace vyx_service

#endif  // QORVANE_REALTIME_VALUEBACKLOG_H
