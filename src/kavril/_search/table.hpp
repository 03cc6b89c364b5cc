// The compiled patterns that Watchers share: immutable once made. For each
// pattern its name, its search (a regex's, or the exact guard that stands in
// for a slow one), the literals of which every match holds one, and the
// characters its text can end in when it matches there.
#pragma once

#include "ref.hpp"
#include "array.hpp"
#include "literals.hpp"

#include <cstddef>
#include <cstdint>

namespace kavril::engine {

struct Ends {
    bool bounded;       // false: any text may match
    bool other;         // a text ending in a character past ASCII may
    uint64_t mask[2];   // ASCII characters a text may end in
};

struct Table {
    size_t count = 0;
    size_t words = 0;   // of a set of patterns
    Ref names;          // tuple of str
    Ref searches;       // tuple of callables: text -> match or span, or a false value
    Ref groups;         // tuple: None for a regex's search, else text -> the groups
    Ref event;          // the event type
    Ref source;         // what the table was compiled from, for the caller
    Array<Ends> ends;
    // Every pattern's literals, and of each the patterns that need it.
    LiteralSet all;
    Array<uint64_t> all_patterns;
    // The literals of the patterns that can match a complete line's text
    // (ending in its line feed), each with those of its patterns.
    LiteralSet lines;
    Array<uint64_t> line_patterns;
    Bits everywhere;       // no literal: searched on every line
    Bits line_everywhere;  // of those, the ones a complete line's text can match
    // Literals one of which ends every match's core, of the patterns whose
    // parse shows them (`tailed`): a growing line that did not match such a
    // pattern can match it only when one ends in what came.
    LiteralSet tails;
    Array<uint64_t> tail_patterns;
    Bits tailed;
    Bits anchored;  // of those, the ones whose core ends the line: a line cut back may match them
    // Per pattern, the ids of its literals in `all` (start offsets into literal_ids).
    Array<uint32_t> literal_ids;
    Array<uint32_t> literal_starts;

    const uint64_t *patterns_of(const Array<uint64_t> &table, size_t id) const noexcept
    {
        return table.data() + id * words;
    }
    // Whether a text ending in c can match pattern i (c: -1 for an empty text).
    bool can_end(size_t i, long c) const noexcept
    {
        const Ends &e = ends[i];
        if (!e.bounded) {
            return true;
        }
        if (c < 0) {
            return false;
        }
        if (c >= 128) {
            return e.other;
        }
        return (e.mask[c / 64] >> (c % 64)) & 1;
    }
};

struct TableObject {
    PyObject_HEAD
    Table *table;
};

extern PyType_Spec table_spec;

}  // namespace kavril::engine
