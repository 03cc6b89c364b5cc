#include "watcher.hpp"

#include "ref.hpp"
#include "array.hpp"
#include "line.hpp"
#include "table.hpp"
#include "text.hpp"

#include <cstring>
#include <new>

namespace kavril::engine {

PyTypeObject *table_type = nullptr;

namespace {

ProcessRef span_name;
ProcessRef groups_name;

struct Stream {
    Ref table_object;
    Table *table = nullptr;
    bool clean = true;
    bool closed = false;
    bool replaced = false;
    Py_ssize_t number = 1;  // the line not yet ended, from 1
    Line line;
    Bits seen;   // literals of `all` in its head
    Bits open;   // patterns worth a search that have not fired on it
    Bits fired;
    Bits candidates;
    Bits fresh;  // tailed patterns a tail of which ended in what came since their last search
    Ref searched;          // its text last searched
    bool changed = false;  // whether its text may differ from that
    bool full = false;     // its first line_limit characters are searched
    // A scan, as of a file: complete lines only, each reported as
    // (number, text, cut, [(name, span)]), a cut one when it is cut.
    bool scan = false;
    bool every_line = false;  // a scan reports lines without a match too
    bool reported = false;    // the line was reported when it was cut
    bool pending = false;     // bytes came since the last line feed
    Array<uint8_t> scratch;
    Array<uint8_t> cleaned;
};

struct WatcherObject {
    PyObject_HEAD
    Stream *stream;
    bool inside;  // a call is working on the stream
};

Stream &stream_of(PyObject *self) noexcept { return *reinterpret_cast<WatcherObject *>(self)->stream; }

// Held by each call that reads or changes the stream for as long as it does.
// The searches and the event type are Python code, in which the interpreter
// may switch threads or run a hook: a second call then would change buffers
// the first one is reading, so it is refused.
class Inside {
public:
    Inside(PyObject *self, const char *call) noexcept : self_(reinterpret_cast<WatcherObject *>(self))
    {
        if (self_->inside) {
            PyErr_Format(PyExc_RuntimeError,
                         "%s() while another call is inside this Watcher: it is for one thread at a time, "
                         "and its searches cannot call it", call);
            self_ = nullptr;
            return;
        }
        self_->inside = true;
    }
    ~Inside()
    {
        if (self_ != nullptr) {
            self_->inside = false;
        }
    }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
    explicit operator bool() const noexcept { return self_ != nullptr; }

private:
    WatcherObject *self_;
};

bool use_table(Stream &s, PyObject *table) noexcept
{
    Table *t = reinterpret_cast<TableObject *>(table)->table;
    if (!s.seen.resize(t->all.count()) || !s.open.resize(t->count) || !s.fired.resize(t->count) ||
        !s.candidates.resize(t->count) || !s.fresh.resize(t->count)) {
        return false;
    }
    s.table_object = Ref::borrow(table);
    s.table = t;
    return true;
}

void new_line(Stream &s) noexcept
{
    s.line.reset();
    s.seen.clear();
    s.open.assign(s.table->everywhere.data());
    s.fired.clear();
    s.fresh.clear();
    s.searched.reset();
    s.changed = false;
    s.full = false;
    s.reported = false;
}

long last_char(PyObject *text) noexcept
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return n == 0 ? -1 : static_cast<long>(PyUnicode_READ_CHAR(text, n - 1));
}

// 1 and the match's span and groups when pattern i is found in text, 0 when
// not, -1 on an error.
int search(const Table &t, size_t i, PyObject *text, Ref *span, Ref *groups) noexcept
{
    Py_ssize_t at = static_cast<Py_ssize_t>(i);
    Ref result = Ref::steal(PyObject_CallOneArg(PyTuple_GET_ITEM(t.searches.get(), at), text));
    if (!result) {
        return -1;
    }
    int found = PyObject_IsTrue(result.get());
    if (found <= 0) {
        return found;
    }
    PyObject *of_groups = PyTuple_GET_ITEM(t.groups.get(), at);
    if (of_groups == Py_None) {
        *span = Ref::steal(PyObject_CallMethodNoArgs(result.get(), span_name.get()));
        if (!*span) {
            return -1;
        }
        *groups = Ref::steal(PyObject_CallMethodNoArgs(result.get(), groups_name.get()));
    } else {
        // A guard: its result is the span.
        *span = std::move(result);
        *groups = Ref::steal(PyObject_CallOneArg(of_groups, text));
    }
    return *groups ? 1 : -1;
}

bool add_event(const Table &t, size_t i, Py_ssize_t number, PyObject *text, Ref &span, Ref &groups, bool complete,
               PyObject *events) noexcept
{
    Ref line = Ref::steal(PyLong_FromSsize_t(number));
    if (!line) {
        return false;
    }
    PyObject *args[] = {PyTuple_GET_ITEM(t.names.get(), static_cast<Py_ssize_t>(i)), line.get(), text, span.get(),
                        complete ? Py_True : Py_False, groups.get()};
    Ref event = Ref::steal(PyObject_Vectorcall(t.event.get(), args, 6, nullptr));
    return event && PyList_Append(events, event.get()) == 0;
}

// Searches text with the patterns of `which` in their order; each found is
// reported, and taken out of `which` (and put in `fired`, if given).
// check_ends: leave out those the text's last character rules out; fresh:
// those of a growing line that what came cannot have completed.
bool report(Stream &s, PyObject *text, bool complete, Py_ssize_t number, Bits &which, Bits *fired, bool check_ends,
            PyObject *events, const Bits *fresh = nullptr) noexcept
{
    const Table &t = *s.table;
    long last = check_ends ? last_char(text) : 0;
    return which.each([&](size_t i) {
        if (check_ends && !t.can_end(i, last)) {
            return true;
        }
        if (fresh != nullptr && t.tailed.test(i) && !fresh->test(i)) {
            return true;
        }
        Ref span, groups;
        int found = search(t, i, text, &span, &groups);
        if (found < 0) {
            return false;
        }
        if (found == 0) {
            return true;
        }
        which.reset(i);
        if (fired != nullptr) {
            fired->set(i);
        }
        return add_event(t, i, number, text, span, groups, complete, events);
    });
}

// A scan's report of a line: the patterns of `which` found in its text.
bool report_line(Stream &s, PyObject *text, bool cut, Py_ssize_t number, Bits &which, PyObject *lines) noexcept
{
    const Table &t = *s.table;
    Ref found = Ref::steal(PyList_New(0));
    if (!found) {
        return false;
    }
    long last = last_char(text);
    bool ok = which.each([&](size_t i) {
        if (!t.can_end(i, last)) {
            return true;
        }
        Ref span, groups;
        int result = search(t, i, text, &span, &groups);
        if (result <= 0) {
            return result == 0;
        }
        Ref pair = Ref::steal(PyTuple_Pack(2, PyTuple_GET_ITEM(t.names.get(), static_cast<Py_ssize_t>(i)), span.get()));
        return pair && PyList_Append(found.get(), pair.get()) == 0;
    });
    if (!ok) {
        return false;
    }
    if (PyList_GET_SIZE(found.get()) == 0 && !s.every_line) {
        return true;
    }
    Ref line = Ref::steal(Py_BuildValue("nOOO", number, text, cut ? Py_True : Py_False, found.get()));
    return line && PyList_Append(lines, line.get()) == 0;
}

// The line not yet ended grows by p[0, n), which holds no line feed.
bool grow(Stream &s, const uint8_t *p, size_t n, PyObject *events) noexcept
{
    Line &line = s.line;
    if (line.cut || n == 0) {
        return true;  // past the head: nothing there is searched
    }
    size_t before = line.head.size();
    ptrdiff_t added = line.add(p, n, s.clean, s.scratch);
    if (added < 0) {
        return false;
    }
    size_t start = static_cast<size_t>(added);
    const uint8_t *head = line.head.data();
    size_t size = line.head.size();
    if (start < before) {
        // A backspace took some of the line back. What a pattern did not
        // match, a prefix of it does not match either, unless the pattern
        // must end the line.
        s.changed = true;
        s.full = line.cut;
        s.fresh.merge(s.table->anchored.data());
    } else if (line.cut) {
        s.changed = true;
    } else {
        // Carriage returns alone change nothing: they may start its end.
        for (size_t i = before; i < size; ++i) {
            if (head[i] != '\r') {
                s.changed = true;
                break;
            }
        }
    }
    // Only a literal that ends in the new bytes can be new to the line.
    const Table &t = *s.table;
    if (size == 0) {
        return true;  // escapes alone, or backspaces that took all of it
    }
    // The window of the head where a literal ending in the new bytes starts.
    auto since = [start, size](size_t longest) {
        size_t from = start + 1 > longest ? start + 1 - longest : 0;
        return from < size ? from : size;
    };
    size_t all_since = since(t.all.longest());
    t.all.scan(head + all_since, size - all_since, [&](size_t id, size_t at) {
        if (all_since + at + t.all.size(id) > start && !s.seen.test(id)) {
            s.seen.set(id);
            s.open.merge_except(t.patterns_of(t.all_patterns, id), s.fired.data());
        }
    });
    size_t tail_since = since(t.tails.longest());
    t.tails.scan(head + tail_since, size - tail_since, [&](size_t id, size_t at) {
        if (tail_since + at + t.tails.size(id) > start) {
            s.fresh.merge(t.patterns_of(t.tail_patterns, id));
        }
    });
    if (s.scan && line.cut) {
        // Reported now: the rest may never come (a device, /dev/zero).
        bool cut = true;
        Ref text = decode(line.head.data(), line.head.size(), false, &s.replaced, &cut);
        s.reported = true;
        return text && report_line(s, text.get(), cut, s.number, s.open, events);
    }
    return true;
}

// The text of the line not yet ended. Only the lines that have ended count
// for `replaced`: what a backspace may still take back, and whether a
// pattern was open to search it, must not change it.
Ref unfinished_text(const Line &line) noexcept
{
    bool uncounted = true;
    return decode(line.head.data(), line.text_size(), false, &uncounted);
}

bool search_unfinished(Stream &s, PyObject *events) noexcept
{
    if (s.scan || !s.open.any() || s.full) {
        return true;
    }
    if (!s.changed && s.searched) {
        return true;  // only carriage returns or control came: the text is as it was
    }
    s.changed = false;
    Line &line = s.line;
    Ref text = unfinished_text(line);
    if (!text) {
        return false;
    }
    if (s.searched && PyUnicode_Compare(text.get(), s.searched.get()) == 0) {
        return true;  // part of a character came
    }
    s.full = PyUnicode_GET_LENGTH(text.get()) >= static_cast<Py_ssize_t>(line_limit) || line.cut;
    s.searched = Ref::borrow(text.get());
    if (!report(s, text.get(), false, s.number, s.open, &s.fired, true, events, &s.fresh)) {
        return false;
    }
    s.fresh.clear();
    return true;
}

// The text a line ended by a line feed, or the last line at the end, is
// searched as.
Ref ended_text(Stream &s, bool at_close, bool *cut = nullptr) noexcept
{
    Line &line = s.line;
    if (!at_close) {
        return line_text(line.head.data(), line.head.size(), false, line.cut, s.scratch, &s.replaced, cut);
    }
    // The last line, its carriage returns kept.
    if (line.cut || line.crs) {
        return decode(line.head.data(), line.head.size(), false, &s.replaced, cut);
    }
    return decode(line.head.data(), line.head.size(), true, &s.replaced, cut);
}

// A scan's report of the line not yet ended, at its end.
bool scan_line(Stream &s, bool at_close, PyObject *events) noexcept
{
    if (s.reported) {
        return true;
    }
    if (s.open.any() || s.every_line) {
        bool cut = false;
        Ref text = ended_text(s, at_close, &cut);
        return text && report_line(s, text.get(), cut, s.number, s.open, events);
    }
    if (!s.replaced && !is_ascii(s.line.head.data(), s.line.head.size())) {
        return static_cast<bool>(ended_text(s, at_close));
    }
    return true;
}

bool end_line(Stream &s, PyObject *events) noexcept
{
    if (s.scan) {
        if (!scan_line(s, false, events)) {
            return false;
        }
    } else if (s.open.any()) {
        Ref text = ended_text(s, false);
        if (!text || !report(s, text.get(), true, s.number, s.open, &s.fired, true, events)) {
            return false;
        }
    } else if (!s.replaced && !is_ascii(s.line.head.data(), s.line.head.size())) {
        if (!ended_text(s, false)) {
            return false;
        }
    }
    ++s.number;
    new_line(s);
    return true;
}

// Searches one complete line of a block, p[0, n) its content with the
// carriage returns of its end; feed_follows: p[n] is its line feed.
bool search_line(Stream &s, const uint8_t *p, size_t n, bool feed_follows, bool cut, Py_ssize_t number,
                 bool check, PyObject *events) noexcept
{
    const Table &t = *s.table;
    size_t end = n;
    while (end > 0 && p[end - 1] == '\r') {
        --end;
    }
    // Short enough that its text is its content and the line feed, uncut:
    // only the patterns that can end in a line feed can match.
    bool plain = !cut && end + 1 <= line_limit;
    Bits &candidates = s.candidates;
    candidates.clear();
    size_t scanned = n + (feed_follows ? 1 : 0);
    if (plain) {
        t.lines.scan(p, scanned, [&](size_t id, size_t) { candidates.merge(t.patterns_of(t.line_patterns, id)); });
        candidates.merge(t.line_everywhere.data());
    } else {
        t.all.scan(p, scanned, [&](size_t id, size_t) { candidates.merge(t.patterns_of(t.all_patterns, id)); });
        candidates.merge(t.everywhere.data());
    }
    if (s.scan && (candidates.any() || s.every_line)) {
        bool text_cut = false;
        Ref text = line_text(p, n, feed_follows, cut, s.scratch, &s.replaced, &text_cut);
        return text && report_line(s, text.get(), text_cut, number, candidates, events);
    }
    if (candidates.any()) {
        Ref text = line_text(p, n, feed_follows, cut, s.scratch, &s.replaced);
        return text && report(s, text.get(), true, number, candidates, nullptr, !plain, events);
    }
    if (check && !s.replaced && !is_ascii(p, n)) {
        return static_cast<bool>(line_text(p, n, feed_follows, cut, s.scratch, &s.replaced));
    }
    return true;
}

// Searches a block of whole lines, each ending in a line feed.
bool search_block(Stream &s, const uint8_t *p, size_t n, PyObject *events) noexcept
{
    if (s.clean && has_control(p, n)) {
        s.cleaned.clear();
        if (!remove_control(p, n, s.cleaned)) {
            return false;
        }
        p = s.cleaned.data();
        n = s.cleaned.size();
    }
    bool backspaces = s.clean && std::memchr(p, backspace, n) != nullptr;
    bool check = !s.replaced && !is_ascii(p, n);
    Py_ssize_t number = s.number;
    size_t start = 0;
    while (start < n) {
        const uint8_t *feed = static_cast<const uint8_t *>(std::memchr(p + start, '\n', n - start));
        size_t end = static_cast<size_t>(feed - p);
        const uint8_t *content = p + start;
        size_t size = end - start;
        if (backspaces && std::memchr(content, backspace, size) != nullptr) {
            Line erased;
            if (erased.add_cleaned(content, size) < 0 ||
                !search_line(s, erased.head.data(), erased.head.size(), false, erased.cut, number, check, events)) {
                return false;
            }
        } else if (!search_line(s, content, size, true, false, number, check, events)) {
            return false;
        }
        ++number;
        start = end + 1;
    }
    s.number = number;
    return true;
}

bool feed_bytes(Stream &s, const uint8_t *p, size_t n, PyObject *events) noexcept
{
    const uint8_t *first = static_cast<const uint8_t *>(std::memchr(p, '\n', n));
    s.pending = p[n - 1] != '\n';
    if (first == nullptr) {
        s.pending = true;
        return grow(s, p, n, events) && search_unfinished(s, events);
    }
    if (!grow(s, p, static_cast<size_t>(first - p), events) || !end_line(s, events)) {
        return false;
    }
    const uint8_t *last = static_cast<const uint8_t *>(memrchr(p, '\n', n)) + 1;
    if (last > first + 1 && !search_block(s, first + 1, static_cast<size_t>(last - first - 1), events)) {
        return false;
    }
    if (last < p + n) {
        return grow(s, last, static_cast<size_t>(p + n - last), events) && search_unfinished(s, events);
    }
    return true;
}

// -- the type

PyObject *watcher_new(PyTypeObject *type, PyObject *, PyObject *) noexcept
{
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    void *memory = PyMem_Malloc(sizeof(Stream));
    if (memory == nullptr) {
        return PyErr_NoMemory();
    }
    reinterpret_cast<WatcherObject *>(self.get())->stream = new (memory) Stream();
    return self.release();
}

int watcher_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept
{
    static const char *keywords[] = {"table", "clean", "scan", "every_line", nullptr};
    PyObject *table;
    int clean = 1, scan = 0, every_line = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|p$pp:Watcher", const_cast<char **>(keywords), table_type,
                                     &table, &clean, &scan, &every_line)) {
        return -1;
    }
    Inside inside(self, "__init__");
    if (!inside) {
        return -1;
    }
    Stream &s = stream_of(self);
    // A second __init__ starts the stream over. The old references go last,
    // once the stream is whole: releasing a table may run Python code.
    Ref old_table = std::move(s.table_object);
    Ref old_text = std::move(s.searched);
    s.~Stream();
    new (&s) Stream();
    s.clean = clean;
    s.scan = scan;
    s.every_line = every_line;
    if (!use_table(s, table)) {
        return -1;
    }
    new_line(s);
    return 0;
}

void watcher_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Stream *s = reinterpret_cast<WatcherObject *>(self)->stream;
    if (s != nullptr) {
        s->~Stream();
        PyMem_Free(s);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

int watcher_traverse(PyObject *self, visitproc visit, void *arg) noexcept
{
    Py_VISIT(Py_TYPE(self));
    Stream *s = reinterpret_cast<WatcherObject *>(self)->stream;
    if (s != nullptr) {
        Py_VISIT(s->table_object.get());
    }
    return 0;
}

bool ready(PyObject *self, const char *call) noexcept
{
    Stream &s = stream_of(self);
    if (s.table == nullptr) {
        PyErr_Format(PyExc_ValueError, "%s() on a Watcher that was never initialised", call);
        return false;
    }
    if (s.closed) {
        PyErr_Format(PyExc_ValueError, "%s() on a closed Watcher", call);
        return false;
    }
    return true;
}

// What feed() takes: bytes, or any object with the buffer interface.
Ref as_bytes(PyObject *data) noexcept
{
    if (PyUnicode_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "feed() takes the output's bytes, not str");
        return Ref();
    }
    Ref view = Ref::steal(PyMemoryView_FromObject(data));
    if (!view) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            Ref name = Ref::steal(PyType_GetName(Py_TYPE(data)));
            if (name) {
                PyErr_Format(PyExc_TypeError, "feed() takes bytes, not %U", name.get());
            }
        }
        return Ref();
    }
    return Ref::steal(PyObject_CallMethod(view.get(), "tobytes", nullptr));
}

PyObject *watcher_feed(PyObject *self, PyObject *data) noexcept
{
    Ref owned;
    if (!PyBytes_CheckExact(data)) {
        owned = as_bytes(data);
        if (!owned) {
            return nullptr;
        }
        data = owned.get();
    }
    Inside inside(self, "feed");
    if (!inside || !ready(self, "feed")) {
        return nullptr;
    }
    Ref events = Ref::steal(PyList_New(0));
    if (!events) {
        return nullptr;
    }
    Stream &s = stream_of(self);
    // The bytes are ours for the feed: a search cannot change them.
    Ref hold = Ref::borrow(data);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data));
    if (n != 0 && !feed_bytes(s, p, n, events.get())) {
        return nullptr;
    }
    return events.release();
}

PyObject *watcher_close(PyObject *self, PyObject *) noexcept
{
    Inside inside(self, "close");
    if (!inside) {
        return nullptr;
    }
    Stream &s = stream_of(self);
    Ref events = Ref::steal(PyList_New(0));
    if (!events || s.closed || s.table == nullptr) {
        return events.release();
    }
    s.closed = true;
    Line &line = s.line;
    bool any = !line.head.empty() || line.cut || line.crs;
    if (s.scan) {
        if (any && !scan_line(s, true, events.get())) {
            return nullptr;
        }
    } else if (any && s.open.any()) {
        Ref text = ended_text(s, true);
        if (!text || !report(s, text.get(), true, s.number, s.open, &s.fired, true, events.get())) {
            return nullptr;
        }
    } else if (!s.replaced && !is_ascii(line.head.data(), line.head.size())) {
        if (!ended_text(s, true)) {
            return nullptr;
        }
    }
    return events.release();
}

PyObject *watcher_reopen(PyObject *self, PyObject *arg) noexcept
{
    Py_ssize_t index = PyLong_AsSsize_t(arg);
    if (index == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    Inside inside(self, "reopen");
    if (!inside) {
        return nullptr;
    }
    Stream &s = stream_of(self);
    if (s.table == nullptr || index < 0 || static_cast<size_t>(index) >= s.table->count) {
        PyErr_SetString(PyExc_IndexError, "no pattern of that index");
        return nullptr;
    }
    size_t i = static_cast<size_t>(index);
    if (s.fired.test(i)) {
        s.fired.reset(i);
        s.open.set(i);
        s.fresh.set(i);
        s.searched.reset();
        s.full = false;  // searched once more even past LINE_LIMIT characters: the text is the same
    }
    Py_RETURN_NONE;
}

// Takes a new table: the old one's patterns in their places, with the
// pattern `index` added or given a new text.
PyObject *watcher_retable(PyObject *self, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (nargs != 4 || !PyObject_TypeCheck(args[0], table_type)) {
        PyErr_SetString(PyExc_TypeError, "_retable(table, index, replaced, unfinished)");
        return nullptr;
    }
    Py_ssize_t index = PyLong_AsSsize_t(args[1]);
    if (index == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    int replaced = PyObject_IsTrue(args[2]);
    int unfinished = PyObject_IsTrue(args[3]);
    if (replaced < 0 || unfinished < 0) {
        return nullptr;
    }
    Inside inside(self, "add");
    if (!inside || !ready(self, "add")) {
        return nullptr;
    }
    Stream &s = stream_of(self);
    const Table &t = *reinterpret_cast<TableObject *>(args[0])->table;
    if (index < 0 || static_cast<size_t>(index) >= t.count || t.count < s.table->count) {
        PyErr_SetString(PyExc_ValueError, "the new table does not extend the old one");
        return nullptr;
    }
    // The literals seen are those the head holds now, in the new table's
    // ids: one that a backspace took back is seen again when it comes again,
    // and then opens the new pattern too.
    Bits seen;
    if (!seen.resize(t.all.count())) {
        return nullptr;
    }
    t.all.scan(s.line.head.data(), s.line.head.size(), [&](size_t id, size_t) { seen.set(id); });
    // The old table goes once the stream is whole: releasing it may run Python code.
    Ref keep = Ref::borrow(s.table_object.get());
    if (!s.open.resize(t.count) || !s.fired.resize(t.count) || !s.candidates.resize(t.count) ||
        !s.fresh.resize(t.count)) {
        return nullptr;
    }
    s.seen = std::move(seen);
    s.table_object = Ref::borrow(args[0]);
    s.table = reinterpret_cast<TableObject *>(args[0])->table;
    size_t i = static_cast<size_t>(index);
    if (replaced) {
        if (s.fired.test(i)) {
            Py_RETURN_NONE;
        }
    } else if (!unfinished) {
        s.fired.set(i);
        Py_RETURN_NONE;
    }
    s.open.reset(i);
    s.fresh.set(i);
    bool worth = t.everywhere.test(i);
    for (uint32_t k = t.literal_starts[i]; !worth && k < t.literal_starts[i + 1]; ++k) {
        worth = s.seen.test(t.literal_ids[k]);
    }
    if (worth) {
        s.open.set(i);
    }
    s.searched.reset();
    Py_RETURN_NONE;
}

PyObject *watcher_is_cut(PyObject *self, PyObject *) noexcept
{
    Inside inside(self, "_cut");
    if (!inside) {
        return nullptr;
    }
    Stream &s = stream_of(self);
    if (s.line.cut) {
        Py_RETURN_TRUE;
    }
    Line &line = s.line;
    size_t n = line.text_size();
    if (n <= line_limit) {
        Py_RETURN_FALSE;
    }
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(line.head.data()),
                                               static_cast<Py_ssize_t>(n), "replace"));
    if (!text) {
        return nullptr;
    }
    return PyBool_FromLong(PyUnicode_GET_LENGTH(text.get()) > static_cast<Py_ssize_t>(line_limit));
}

PyObject *watcher_line(PyObject *self, void *) noexcept { return PyLong_FromSsize_t(stream_of(self).number); }

PyObject *watcher_unfinished(PyObject *self, void *) noexcept
{
    Stream &s = stream_of(self);
    if (s.line.head.empty()) {
        return PyUnicode_FromStringAndSize("", 0);
    }
    return unfinished_text(s.line).release();
}

PyObject *watcher_replaced(PyObject *self, void *) noexcept { return PyBool_FromLong(stream_of(self).replaced); }

PyObject *watcher_closed(PyObject *self, void *) noexcept { return PyBool_FromLong(stream_of(self).closed); }

PyObject *watcher_pending(PyObject *self, void *) noexcept { return PyBool_FromLong(stream_of(self).pending); }

PyObject *watcher_table(PyObject *self, void *) noexcept
{
    Stream &s = stream_of(self);
    if (!s.table_object) {
        Py_RETURN_NONE;
    }
    return Py_NewRef(s.table_object.get());
}

PyMethodDef watcher_methods[] = {
    {"feed", watcher_feed, METH_O, PyDoc_STR("feed($self, data, /)\n--\n\nThe events of data, output that follows what was fed before.")},
    {"close", watcher_close, METH_NOARGS, PyDoc_STR("close($self, /)\n--\n\nEnds the output: the events of a last line without a line feed.")},
    {"_reopen", watcher_reopen, METH_O, nullptr},
    {"_retable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(watcher_retable)), METH_FASTCALL, nullptr},
    {"_cut", watcher_is_cut, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef watcher_getset[] = {
    {"line", watcher_line, nullptr, PyDoc_STR("The number of the line not yet ended (from 1)."), nullptr},
    {"unfinished", watcher_unfinished, nullptr,
     PyDoc_STR("The line not yet ended, as it is searched now (\"\" before its first byte)."), nullptr},
    {"replaced", watcher_replaced, nullptr,
     PyDoc_STR("Whether the text of a line that has ended held U+FFFD for bytes that are not UTF-8."), nullptr},
    {"_closed", watcher_closed, nullptr, nullptr, nullptr},
    {"_pending", watcher_pending, nullptr, nullptr, nullptr},
    {"_table", watcher_table, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot watcher_slots[] = {
    {Py_tp_doc, const_cast<char *>(PyDoc_STR("Watcher(table, clean=True, *, scan=False, every_line=False)\n--\n\n"
        "One stream searched with a table's patterns."))},
    {Py_tp_new, reinterpret_cast<void *>(watcher_new)},
    {Py_tp_init, reinterpret_cast<void *>(watcher_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(watcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(watcher_traverse)},
    {Py_tp_methods, watcher_methods},
    {Py_tp_getset, watcher_getset},
    {0, nullptr},
};

}  // namespace

bool intern_names() noexcept
{
    Ref span = Ref::steal(PyUnicode_InternFromString("span"));
    Ref groups = Ref::steal(PyUnicode_InternFromString("groups"));
    if (!span || !groups) {
        return false;
    }
    span_name.set(std::move(span));
    groups_name.set(std::move(groups));
    return true;
}

PyType_Spec watcher_spec = {
    .name = "kavril._engine.Watcher",
    .basicsize = sizeof(WatcherObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = watcher_slots,
};

}  // namespace kavril::engine
