// LabelIndex: integer labels (or ids) numbered 0, 1, 2, ... .
//
// Every place that groups rows by label needs the same thing: a number per
// distinct label, found again in one step for each row.  One index serves
// all of them:
//
//     index.number_ascending(labels, n, -1)  # every label but -1, numbered
//                                            # in ascending label order
//     index.insert(label)    # its number, made the next one if new
//     index.assign_distinct(keys, n)   # keys[c] numbered c, all at once
//     index.find(label)      # its number, or absent
//     index.number_each(labels, n, -1, out, -1)   # find() for every row
//     index.sort()           # renumber so numbers follow the labels' order
//     index.keys()[c]        # the label numbered c
//     index.clear()          # forget every label, keep the memory
//
// It holds the labels one of three ways, chosen by what it is given:
//
// - a few labels (up to `scan_limit`): a plain list, scanned.  A row of a
//   k-nearest-neighbour graph meets a handful of labels, and there a scan
//   beats any hash;
// - labels from number_ascending() whose range is within a small multiple
//   of their count: a table indexed by the label itself, one load a row;
// - anything else: open addressing, at most half full, so a probe ends
//   after a step or two on average and always ends at a free place: a
//   label that was never inserted is answered `absent`, never searched for
//   forever.
//
// It is plain C++: no Python object, so it runs with the interpreter lock
// released.  Its memory is its own (vectors), and running out of it is a
// return value, never an exception: insert() gives `absent`, the others
// false, and the index stays as it was before the call.  find() only reads,
// so several threads may call it at once on an index nobody changes.
//
// Labels read from a caller's array may change between two reads while the
// lock is released.  Nothing here trusts a label to be one it saw before:
// every lookup is bounded, and a label it does not hold is `absent`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <type_traits>
#include <vector>

namespace korlith::frame {

template <class Key, class Number = int32_t>
class LabelIndex {
    static_assert(std::is_same_v<Key, int32_t> || std::is_same_v<Key, int64_t>,
                  "labels are int32, ids int64");
    static_assert(std::is_signed_v<Number> && std::is_integral_v<Number>);

public:
    static constexpr Number absent = -1;
    // Labels held as a list before the index hashes them.
    static constexpr std::size_t scan_limit = 16;
    // number_ascending() indexes by the label itself when the labels' range
    // is at most their count plus this: the table then costs at most a few
    // bytes more per row than the rows themselves.
    static constexpr uint64_t direct_slack = uint64_t{1} << 16;

    LabelIndex() noexcept = default;

    Number size() const noexcept { return static_cast<Number>(keys_.size()); }
    bool empty() const noexcept { return keys_.empty(); }
    // keys()[c] is the label numbered c.
    const Key* keys() const noexcept { return keys_.data(); }

    // Room for `count` labels without growing.  False when memory ran out.
    bool reserve(std::size_t count) noexcept {
        try {
            keys_.reserve(count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (count <= scan_limit || (mode_ == Mode::hash && count * 2 <= slot_keys_.size())) {
            return true;
        }
        return rehash(capacity_for(count));
    }

    // The number of `key`, made the next one if new; absent when memory ran
    // out or every number is taken.
    Number insert(Key key) noexcept {
        if (mode_ == Mode::hash) {
            return insert_hashed(key);
        }
        const Number held = find(key);
        if (held != absent) {
            return held;
        }
        const Number number = append(key);
        if (number == absent) {
            return absent;
        }
        switch (mode_) {
        case Mode::scan:
            if (keys_.size() > scan_limit && !rehash(capacity_for(keys_.size()))) {
                keys_.pop_back();
                return absent;
            }
            break;
        case Mode::direct: {
            const uint64_t at = offset(key);
            if (at < table_.size()) {
                table_[at] = number;
            } else if (!rehash(capacity_for(keys_.size()))) {
                keys_.pop_back();
                return absent;
            }
            break;
        }
        case Mode::hash:
            break;
        }
        return number;
    }

    // The number of `key`, or absent.
    Number find(Key key) const noexcept {
        switch (mode_) {
        case Mode::scan:
            for (std::size_t c = 0; c < keys_.size(); ++c) {
                if (keys_[c] == key) {
                    return static_cast<Number>(c);
                }
            }
            return absent;
        case Mode::direct: {
            const uint64_t at = offset(key);
            return at < table_.size() ? table_[at] : absent;
        }
        case Mode::hash:
            break;
        }
        if (key == vacant) [[unlikely]] {
            return vacant_number_;
        }
        // At most half the slots are taken, so the walk meets a free one.
        for (std::size_t at = home(key);; at = (at + 1) & mask_) {
            const Key held = slot_keys_[at];
            if (held == key) {
                return slot_numbers_[at];
            }
            if (held == vacant) {
                return absent;
            }
        }
    }

    // out[i] = the number of values[i], or `skip_as` where values[i] is
    // `skip`, for i in 0..count-1.  Returns count, or the first i whose
    // value the index does not hold (the values changed since they were
    // numbered), out[i] then left as it was.
    // The values may be of a narrower integer type than the keys.
    template <class Value, class Out>
    std::size_t number_each(const Value* values, std::size_t count, Key skip, Out* out,
                            Out skip_as) const noexcept {
        static_assert(std::is_integral_v<Value> && std::is_signed_v<Value> &&
                      sizeof(Value) <= sizeof(Key));
        if (mode_ == Mode::direct) {
            const Number* table = table_.data();
            const uint64_t span = table_.size();
            for (std::size_t i = 0; i < count; ++i) {
                const Key v = static_cast<Key>(values[i]);
                if (v == skip) {
                    out[i] = skip_as;
                    continue;
                }
                const uint64_t at = offset(v);
                if (at >= span || table[at] == absent) [[unlikely]] {
                    return i;
                }
                out[i] = static_cast<Out>(table[at]);
            }
            return count;
        }
        if (mode_ == Mode::scan) {
            for (std::size_t i = 0; i < count; ++i) {
                const Key v = static_cast<Key>(values[i]);
                if (v == skip) {
                    out[i] = skip_as;
                    continue;
                }
                const Number c = find(v);
                if (c == absent) [[unlikely]] {
                    return i;
                }
                out[i] = static_cast<Out>(c);
            }
            return count;
        }
        // The hash's walk, with its fields in locals: the stores to `out`
        // could otherwise alias them, and every row would reload them.
        const Key* keys = slot_keys_.data();
        const Number* numbers = slot_numbers_.data();
        const std::size_t mask = mask_;
        const unsigned shift = shift_;
        for (std::size_t i = 0; i < count; ++i) {
            const Key v = static_cast<Key>(values[i]);
            if (v == skip) {
                out[i] = skip_as;
                continue;
            }
            if (v == vacant) [[unlikely]] {
                if (vacant_number_ == absent) {
                    return i;
                }
                out[i] = static_cast<Out>(vacant_number_);
                continue;
            }
            std::size_t at = hash(v, shift);
            for (Key held = keys[at]; held != v; held = keys[at]) {
                if (held == vacant) [[unlikely]] {
                    return i;
                }
                at = (at + 1) & mask;
            }
            out[i] = static_cast<Out>(numbers[at]);
        }
        return count;
    }

    // Numbers every distinct values[i] other than `skip`, in ascending order
    // of the labels; the index is emptied first.  False when memory ran out
    // (the index is then empty).
    bool number_ascending(const Key* values, std::size_t count, Key skip) noexcept {
        clear();
        Key lo = std::numeric_limits<Key>::max();
        Key hi = std::numeric_limits<Key>::min();
        for (std::size_t i = 0; i < count; ++i) {
            const Key v = values[i];
            if (v != skip) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        if (lo > hi) {
            return true;
        }
        const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        if (range < count + direct_slack) {
            return number_directly(values, count, skip, lo, range + 1);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Key v = values[i];
            if (v != skip && insert(v) == absent) {
                clear();
                return false;
            }
        }
        if (!sort()) {
            clear();
            return false;
        }
        return true;
    }

    // Numbers keys[0..count), which must be distinct, 0..count-1 in their
    // order (ascending keys give ascending numbers); the index is emptied
    // first.  False when memory ran out (the index is then empty).
    bool assign_distinct(const Key* keys, std::size_t count) noexcept {
        clear();
        if (count > static_cast<std::size_t>(std::numeric_limits<Number>::max())) {
            return false;
        }
        try {
            keys_.assign(keys, keys + count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (count > scan_limit && !rehash(capacity_for(count))) {
            clear();
            return false;
        }
        return true;
    }

    // Renumbers the labels held so that numbers follow their ascending
    // order.  False when memory ran out (the numbers are then unchanged).
    bool sort() noexcept {
        if (std::is_sorted(keys_.begin(), keys_.end())) {
            return true;
        }
        try {
            std::vector<Key> sorted(keys_);
            std::sort(sorted.begin(), sorted.end());
            keys_.swap(sorted);
        } catch (const std::bad_alloc&) {
            return false;
        }
        renumber();
        return true;
    }

    // Forgets every label; the memory stays for the next ones.  The index
    // goes back to a list, so a run of small uses (one row's labels at a
    // time) after a large one scans again instead of hashing.
    void clear() noexcept {
        keys_.clear();
        table_.clear();
        mode_ = Mode::scan;
    }

private:
    // `key` appended as the next number; absent when memory ran out or
    // every number is taken.
    Number append(Key key) noexcept {
        if (keys_.size() >= static_cast<std::size_t>(std::numeric_limits<Number>::max())) {
            return absent;
        }
        const auto number = static_cast<Number>(keys_.size());
        try {
            keys_.push_back(key);
        } catch (const std::bad_alloc&) {
            return absent;
        }
        return number;
    }

    enum class Mode : uint8_t { scan, direct, hash };
    using Hashed = std::make_unsigned_t<Key>;
    // The key a free slot holds.  The label of that value, when there is
    // one, keeps its number aside, in vacant_number_.  Keys and numbers are
    // apart so that the walk reads only keys, half the memory of pairs.
    static constexpr Key vacant = std::numeric_limits<Key>::min();

    static std::size_t capacity_for(std::size_t count) noexcept {
        std::size_t c = 64;
        while (c < count * 2) {
            c *= 2;
        }
        return c;
    }

    uint64_t offset(Key key) const noexcept {
        return static_cast<uint64_t>(static_cast<int64_t>(key)) -
               static_cast<uint64_t>(static_cast<int64_t>(lo_));
    }

    // Fibonacci hashing: the top bits of the product, so that consecutive
    // labels land far apart.
    static std::size_t hash(Key key, unsigned shift) noexcept {
        constexpr Hashed golden = sizeof(Key) == 4 ? Hashed{0x9E3779B1u}
                                                   : static_cast<Hashed>(0x9E3779B97F4A7C15ull);
        return static_cast<std::size_t>(static_cast<Hashed>(static_cast<Hashed>(key) * golden) >>
                                        shift);
    }
    std::size_t home(Key key) const noexcept { return hash(key, shift_); }

    // The slot that holds `key`, which the hash holds (and is not vacant).
    std::size_t locate(Key key) const noexcept {
        std::size_t at = home(key);
        while (slot_keys_[at] != key) {
            at = (at + 1) & mask_;
        }
        return at;
    }

    void place(Key key, Number number) noexcept {
        if (key == vacant) [[unlikely]] {
            vacant_number_ = number;
            return;
        }
        std::size_t at = home(key);
        while (slot_keys_[at] != vacant) {
            at = (at + 1) & mask_;
        }
        slot_keys_[at] = key;
        slot_numbers_[at] = number;
    }

    Number insert_hashed(Key key) noexcept {
        std::size_t at = 0;
        if (key == vacant) [[unlikely]] {
            if (vacant_number_ != absent) {
                return vacant_number_;
            }
        } else {
            at = home(key);
            for (Key held = slot_keys_[at]; held != vacant; held = slot_keys_[at]) {
                if (held == key) {
                    return slot_numbers_[at];
                }
                at = (at + 1) & mask_;
            }
        }
        const Number number = append(key);
        if (number == absent) {
            return absent;
        }
        if (keys_.size() * 2 > slot_keys_.size()) {
            // rehash() places every label held, this one included.
            if (!rehash(slot_keys_.size() * 2)) {
                keys_.pop_back();
                return absent;
            }
        } else if (key == vacant) {
            vacant_number_ = number;
        } else {
            slot_keys_[at] = key;
            slot_numbers_[at] = number;
        }
        return number;
    }

    // Turns the index into a hash of `capacity` slots (a power of two) over
    // the labels held.  False, with nothing changed, when memory ran out.
    bool rehash(std::size_t capacity) noexcept {
        if (capacity <= slot_keys_.capacity() && capacity <= slot_numbers_.capacity()) {
            slot_keys_.assign(capacity, vacant);  // no allocation, so no failure
            slot_numbers_.resize(capacity);
        } else {
            try {
                std::vector<Key> keys(capacity, vacant);
                std::vector<Number> numbers(capacity);
                slot_keys_.swap(keys);
                slot_numbers_.swap(numbers);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        vacant_number_ = absent;
        mask_ = capacity - 1;
        shift_ = sizeof(Key) * 8;
        for (std::size_t c = capacity; c > 1; c >>= 1) {
            --shift_;
        }
        if (mode_ == Mode::direct) {
            std::vector<Number>().swap(table_);
        }
        mode_ = Mode::hash;
        for (std::size_t c = 0; c < keys_.size(); ++c) {
            place(keys_[c], static_cast<Number>(c));
        }
        return true;
    }

    // Points every label held at its place in keys_, after keys_ changed order.
    void renumber() noexcept {
        switch (mode_) {
        case Mode::scan:
            break;
        case Mode::direct:
            for (std::size_t c = 0; c < keys_.size(); ++c) {
                table_[offset(keys_[c])] = static_cast<Number>(c);
            }
            break;
        case Mode::hash:
            for (std::size_t c = 0; c < keys_.size(); ++c) {
                if (keys_[c] == vacant) {
                    vacant_number_ = static_cast<Number>(c);
                } else {
                    slot_numbers_[locate(keys_[c])] = static_cast<Number>(c);
                }
            }
            break;
        }
    }

    bool number_directly(const Key* values, std::size_t count, Key skip, Key lo,
                         uint64_t span) noexcept {
        try {
            table_.assign(static_cast<std::size_t>(span), absent);
        } catch (const std::bad_alloc&) {
            return false;
        }
        lo_ = lo;
        mode_ = Mode::direct;
        for (std::size_t i = 0; i < count; ++i) {
            const Key v = values[i];
            // Read once and bounded: the values may have changed since the
            // pass that found their range.
            const uint64_t at = offset(v);
            if (v != skip && at < span) {
                table_[at] = 0;
            }
        }
        std::size_t held = 0;
        for (const Number mark : table_) {
            held += mark == 0;
        }
        if (held > static_cast<std::size_t>(std::numeric_limits<Number>::max())) {
            clear();
            return false;
        }
        try {
            keys_.resize(held);
        } catch (const std::bad_alloc&) {
            clear();
            return false;
        }
        Number next = 0;
        for (uint64_t at = 0; at < span; ++at) {
            if (table_[at] == 0) {
                keys_[static_cast<std::size_t>(next)] =
                    static_cast<Key>(static_cast<uint64_t>(static_cast<int64_t>(lo)) + at);
                table_[at] = next++;
            }
        }
        return true;
    }

    std::vector<Key> keys_;      // per number, its label
    std::vector<Number> table_;  // direct: per label - lo_, its number or absent
    std::vector<Key> slot_keys_;        // hash: open addressing, `vacant` marks a free slot
    std::vector<Number> slot_numbers_;  // hash: the number of the key in the same slot
    Number vacant_number_ = absent;     // hash: the number of the key `vacant`
    Key lo_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = sizeof(Key) * 8;
    Mode mode_ = Mode::scan;
};

}  // namespace korlith::frame
