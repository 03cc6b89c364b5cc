/*
 * Turns the Python tuples that describe patterns into a Table and wraps it in a Python type. The
 * constructor checks the shape of its arguments, allocates the object, then fills the Table in a
 * fixed order: ends first, because sorting literals into the complete-line set consults them, then
 * literals, then tails. Sets of patterns are rows of 64-bit words, one row per literal id, kept in
 * step with the literal sets. A failure at any stage drops the half-built object, whose
 * deallocator copes with a table that was never attached.
 */
#include "table.hpp"

#include <new>

namespace kavril::engine {

namespace {

// The exact length matters: later loops index these tuples up to the pattern count with
// PyTuple_GET_ITEM, which does no bounds check.
bool check_tuple(PyObject *value, Py_ssize_t count, const char *what) noexcept
{
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != count) {
        PyErr_Format(PyExc_TypeError, "%s must be a tuple of one item per pattern", what);
        return false;
    }
    return true;
}

// (mask, other) or None.
bool read_ends(PyObject *value, Ends *ends) noexcept
{
    *ends = Ends{false, false, {0, 0}};
    // None leaves `bounded` false, so can_end() accepts any text and the masks are not looked at.
    if (value == Py_None) {
        return true;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2 || !PyLong_Check(PyTuple_GET_ITEM(value, 0))) {
        PyErr_SetString(PyExc_TypeError, "ends must be None or (mask, other)");
        return false;
    }
    PyObject *mask = PyTuple_GET_ITEM(value, 0);
    // The mask is a Python int of up to 128 useful bits, taken as two 64-bit halves by shifting
    // right 0 and 64. Line feed (10) lands in mask[0] bit 10, 'a' (97) in mask[1] bit 33.
    for (int half = 0; half < 2; ++half) {
        Ref shift = Ref::steal(PyLong_FromLong(64 * half));
        if (!shift) {
            return false;
        }
        Ref shifted = Ref::steal(PyNumber_Rshift(mask, shift.get()));
        if (!shifted) {
            return false;
        }
        ends->mask[half] = PyLong_AsUnsignedLongLongMask(shifted.get());
        // All ones is also a valid half, with every character in it allowed, so only a pending
        // exception tells a failure apart.
        if (ends->mask[half] == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
            return false;
        }
    }
    int other = PyObject_IsTrue(PyTuple_GET_ITEM(value, 1));
    if (other < 0) {
        return false;
    }
    ends->bounded = true;
    ends->other = other;
    return true;
}

// Ids are stored as 32-bit numbers and count up from 0, so this value stands apart from them.
constexpr size_t failed = static_cast<size_t>(-1);

// Adds pattern i to the patterns of a literal (bytes) of a set, the literal
// to the set if it is new; its id, or `failed`.
size_t add_literal(Table &t, LiteralSet &set, Array<uint64_t> &patterns, PyObject *literal, size_t i) noexcept
{
    if (!PyBytes_Check(literal) || PyBytes_GET_SIZE(literal) == 0) {
        PyErr_SetString(PyExc_TypeError, "a literal must be non-empty bytes");
        return failed;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(literal));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(literal));
    size_t id = set.find(p, n);
    // find() gives count() for a new literal, which is the id that add() then assigns. The pattern
    // table grows by one row of t.words at the same time, so that row id always belongs to literal
    // id.
    if (id == set.count() && (!set.add(p, n) || !patterns.resize(patterns.size() + t.words))) {
        return failed;
    }
    // With two words per row, literal 3 and pattern 70 set bit 6 of word 3 * 2 + 1 = 7. A literal
    // repeated within one pattern sets the same bit again.
    patterns[id * t.words + i / 64] |= uint64_t{1} << (i % 64);
    return id;
}

// Line feed is character 10, so its bit is in the low half of the mask.
bool newline_can_end(const Ends &e) noexcept { return !e.bounded || ((e.mask[0] >> '\n') & 1); }

// Builds the literal sets and the per-literal pattern sets from each
// pattern's literals (a tuple of bytes, or None).
bool read_literals(Table &t, PyObject *literals) noexcept
{
    // The ids of pattern i lie from literal_starts[i] up to literal_starts[i + 1], so the list
    // needs this first 0.
    if (!t.literal_starts.push(0)) {
        return false;
    }
    for (size_t i = 0; i < t.count; ++i) {
        PyObject *mine = PyTuple_GET_ITEM(literals, static_cast<Py_ssize_t>(i));
        if (mine == Py_None) {
            t.everywhere.set(i);
            if (newline_can_end(t.ends[i])) {
                t.line_everywhere.set(i);
            }
        } else {
            // No literal at all: a pattern that matches nowhere, never searched.
            if (!PyTuple_Check(mine)) {
                PyErr_SetString(PyExc_TypeError, "a pattern's literals must be None or a tuple of bytes");
                return false;
            }
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(mine); ++k) {
                size_t id = add_literal(t, t.all, t.all_patterns, PyTuple_GET_ITEM(mine, k), i);
                if (id == failed || !t.literal_ids.push(static_cast<uint32_t>(id))) {
                    return false;
                }
            }
        }
        // Pushed for a pattern without literals too: its range is empty, and the offsets stay
        // aligned with the pattern indexes.
        if (!t.literal_starts.push(static_cast<uint32_t>(t.literal_ids.size()))) {
            return false;
        }
    }
    // The line set: literals of patterns that a text ending in its line feed can match.
    for (size_t id = 0; id < t.all.count(); ++id) {
        // The pointer stays valid through this pass because only line_patterns grows here, not
        // all_patterns.
        const uint64_t *mine = t.patterns_of(t.all_patterns, id);
        bool any = false;
        for (size_t i = 0; i < t.count; ++i) {
            if (((mine[i / 64] >> (i % 64)) & 1) && newline_can_end(t.ends[i])) {
                any = true;
                break;
            }
        }
        if (!any) {
            continue;
        }
        // The line set numbers its literals afresh, so an id in it is not an id in `all`. The
        // literals of `all` are distinct, so they can be added without a find().
        size_t line_id = t.lines.count();
        if (!t.lines.add(t.all.bytes(id), t.all.size(id)) || !t.line_patterns.resize(t.line_patterns.size() + t.words)) {
            return false;
        }
        // Patterns that cannot end in a line feed are left out of the row, even when they share
        // the literal with one that can.
        for (size_t i = 0; i < t.count; ++i) {
            if (((mine[i / 64] >> (i % 64)) & 1) && newline_can_end(t.ends[i])) {
                t.line_patterns[line_id * t.words + i / 64] |= uint64_t{1} << (i % 64);
            }
        }
    }
    return t.all.finish() && t.lines.finish();
}

// A pattern given None keeps both its `tailed` and `anchored` bits clear. Tails go into a set of
// their own, with ids unrelated to those of `all`, and finish() runs once every pattern's tails
// are in.
bool read_tails(Table &t, PyObject *tails) noexcept
{
    for (size_t i = 0; i < t.count; ++i) {
        PyObject *mine = PyTuple_GET_ITEM(tails, static_cast<Py_ssize_t>(i));
        if (mine == Py_None) {
            continue;
        }
        if (!PyTuple_Check(mine) || PyTuple_GET_SIZE(mine) != 2 || !PyTuple_Check(PyTuple_GET_ITEM(mine, 0)) ||
            PyTuple_GET_SIZE(PyTuple_GET_ITEM(mine, 0)) == 0) {
            PyErr_SetString(PyExc_TypeError, "a pattern's tails must be None or (non-empty tuple of bytes, anchored)");
            return false;
        }
        int anchored = PyObject_IsTrue(PyTuple_GET_ITEM(mine, 1));
        if (anchored < 0) {
            return false;
        }
        t.tailed.set(i);
        if (anchored) {
            t.anchored.set(i);
        }
        PyObject *literals = PyTuple_GET_ITEM(mine, 0);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(literals); ++k) {
            if (add_literal(t, t.tails, t.tail_patterns, PyTuple_GET_ITEM(literals, k), i) == failed) {
                return false;
            }
        }
    }
    return t.tails.finish();
}

PyObject *table_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept
{
    static const char *keywords[] = {"names", "searches", "groups", "literals", "ends", "tails", "event", "source",
                                     nullptr};
    PyObject *names, *searches, *groups, *literals, *ends, *tails, *event, *source = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!OOOOOO|O:Table", const_cast<char **>(keywords), &PyTuple_Type,
                                     &names, &searches, &groups, &literals, &ends, &tails, &event, &source)) {
        return nullptr;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "a table needs at least one pattern");
        return nullptr;
    }
    if (!check_tuple(searches, count, "searches") || !check_tuple(groups, count, "groups") ||
        !check_tuple(literals, count, "literals") || !check_tuple(ends, count, "ends") ||
        !check_tuple(tails, count, "tails")) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(names, i))) {
            PyErr_SetString(PyExc_TypeError, "a pattern's name must be a str");
            return nullptr;
        }
    }
    // tp_alloc zeroes the object, so its table pointer is null until set below and deallocation
    // before then skips the Table.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    void *memory = PyMem_Malloc(sizeof(Table));
    if (memory == nullptr) {
        return PyErr_NoMemory();
    }
    // The Table has C++ members that need constructing, so it is built in place in the raw memory.
    // Attaching it to the object at once lets each later return free it through `self`.
    Table *t = new (memory) Table();
    reinterpret_cast<TableObject *>(self.get())->table = t;
    t->count = static_cast<size_t>(count);
    // Rounded up: 64 patterns take one word, 65 take two.
    t->words = (t->count + 63) / 64;
    t->names = Ref::borrow(names);
    t->searches = Ref::borrow(searches);
    t->groups = Ref::borrow(groups);
    t->event = Ref::borrow(event);
    t->source = Ref::borrow(source);
    if (!t->ends.resize(t->count) || !t->everywhere.resize(t->count) || !t->line_everywhere.resize(t->count) ||
        !t->tailed.resize(t->count) || !t->anchored.resize(t->count)) {
        return nullptr;
    }
    // Must come before read_literals(), which asks newline_can_end() about each pattern's ends.
    for (size_t i = 0; i < t->count; ++i) {
        if (!read_ends(PyTuple_GET_ITEM(ends, static_cast<Py_ssize_t>(i)), &t->ends[i])) {
            return nullptr;
        }
    }
    if (!read_literals(*t, literals) || !read_tails(*t, tails)) {
        return nullptr;
    }
    return self.release();
}

// Placement new is undone by hand: destructor first, then PyMem_Free. The type is read before the
// object is freed, and its reference dropped last, since an instance of a heap type holds a
// reference to its type.
void table_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    Table *t = reinterpret_cast<TableObject *>(self)->table;
    if (t != nullptr) {
        t->~Table();
        PyMem_Free(t);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *table_source(PyObject *self, void *) noexcept
{
    return Py_NewRef(reinterpret_cast<TableObject *>(self)->table->source.get());
}

PyObject *table_names(PyObject *self, void *) noexcept
{
    return Py_NewRef(reinterpret_cast<TableObject *>(self)->table->names.get());
}

PyGetSetDef table_getset[] = {
    {"source", table_source, nullptr, PyDoc_STR("What the table was compiled from."), nullptr},
    {"names", table_names, nullptr, PyDoc_STR("The patterns' names, in order."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR(
        "Table(names, searches, groups, literals, ends, tails, event, source=None)\n--\n\n"
        "Compiled patterns, shared by the Watchers that watch for them."))},
    {Py_tp_new, reinterpret_cast<void *>(table_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(table_dealloc)},
    {Py_tp_getset, table_getset},
    {0, nullptr},
};

}  // namespace

// The object holds just its header and a pointer. Without the base-type flag Python code cannot
// subclass it, and the immutable flag keeps its type attributes from being reassigned.
PyType_Spec table_spec = {
    .name = "kavril._engine.Table",
    .basicsize = sizeof(TableObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = table_slots,
};

}  // namespace kavril::engine
