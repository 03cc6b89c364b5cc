// The constant table. Pattern texts are stored exactly as the host's `re`
// reads them: every backslash below is a character of the pattern.
#include "constants.hpp"

#include "line_table.hpp"
#include "ref.hpp"

#include <cstddef>
#include <string_view>

namespace kavril {
namespace {

// Turns a compile-time list of rows into the process-wide table that constant() reads. Each row
// ties an enum value to its data and a kind, and the kind decides whether make() builds an
// interned string, a plain string or a bytes object. prepare_constants() stores each object at the
// index of its enum value, then hashes the whole table. Rows and enum must change together,
// because a static assertion compares their order and number.
enum class Kind { name, text, bytes };

struct Row {
    Const id;
    Kind kind;
    // The view carries its own length, so the binary line table needs no terminator.
    std::string_view data;
};

// Only the first `size` bytes of the array are taken, so the bytes object ends where the table
// does even if the array is longer.
constexpr std::string_view line_table_view{init_line_table.bytes.data(), init_line_table.size};

// One name row serves both pattern sets: `username` is the key, while core_username and
// basic_username are the two texts stored under it.
constexpr Row rows[] = {
    {Const::dunder_name, Kind::name, "__name__"},
    {Const::dunder_main, Kind::name, "__main__"},
    {Const::dunder_module, Kind::name, "__module__"},
    {Const::dunder_qualname, Kind::name, "__qualname__"},
    {Const::dunder_init, Kind::name, "__init__"},
    {Const::dunder_test, Kind::name, "__test__"},
    {Const::module_name, Kind::name, "kavril.patterns"},
    {Const::class_name, Kind::name, "KavrilCorePatterns"},
    {Const::init_qualname, Kind::name, "KavrilCorePatterns.__init__"},
    {Const::self, Kind::name, "self"},
    {Const::utils_module, Kind::name, "kavril.utils"},
    {Const::AttributeDict, Kind::name, "AttributeDict"},
    {Const::patterns, Kind::name, "patterns"},
    {Const::useracess, Kind::name, "useracess"},
    {Const::escape_char, Kind::name, "escape_char"},
    {Const::username, Kind::name, "username"},
    {Const::password, Kind::name, "password"},
    {Const::bad_passwords, Kind::name, "bad_passwords"},
    {Const::press_return, Kind::name, "press_return"},
    {Const::press_enter, Kind::name, "press_enter"},
    {Const::more_prompt, Kind::name, "more_prompt"},
    {Const::connection_refused, Kind::name, "connection_refused"},
    {Const::confirm_prompt, Kind::name, "confirm_prompt"},
    {Const::confirm_prompt_y_n, Kind::name, "confirm_prompt_y_n"},
    {Const::yes_no_prompt, Kind::name, "yes_no_prompt"},
    {Const::permission_denied, Kind::name, "permission_denied"},
    {Const::login_incorrect, Kind::name, "login_incorrect"},
    {Const::rommon_prompt, Kind::name, "rommon_prompt"},
    {Const::setup_dialog, Kind::name, "setup_dialog"},

    {Const::dot, Kind::text, "."},
    {Const::file_name, Kind::text, source_file_name},

    {Const::core_useracess, Kind::text, R"re(^.*User Access Verification)re"},
    {Const::core_escape_char, Kind::text, R"re(Escape character is .*\n)re"},
    {Const::core_username, Kind::text, R"re(^.*([Uu]sername|(?<!Last )[Ll]ogin): ?$)re"},
    {Const::core_password, Kind::text, R"re(^.*[Pp]assword( for )?(\S+)?: ?$)re"},
    {Const::core_bad_passwords, Kind::text,
     R"re(^.*?% (Bad passwords|Bad secrets|Access denied|Authentication failed|Login invalid).*?\n)re"},
    {Const::core_press_return, Kind::text, R"re(^.*RETURN to get started)re"},
    {Const::core_press_enter, Kind::text, R"re(^.*Press RETURN to get started.*)re"},
    {Const::core_more_prompt, Kind::text, R"re(^.*--\s?[Mm]ore\s?--.*$)re"},
    {Const::core_connection_refused, Kind::text,
     R"re(^.*(Connection refused|Connection reset by peer|Broken pipe|Network is down|closed by remote host|Connection closed by foreign host|Requested line is busy!))re"},
    {Const::core_confirm_prompt, Kind::text, R"re(^.*(?<!Abort Copy\? )\[confirm\].*$)re"},
    {Const::core_confirm_prompt_y_n, Kind::text, R"re(^.*\[confirm\]\s*[\(\[]y/n[\]\)].*$)re"},
    {Const::core_yes_no_prompt, Kind::text, R"re(^.*\[yes[/,][Nn][Oo]\]\s?:?\s*$)re"},
    {Const::core_permission_denied, Kind::text, R"re(^.*[Pp]ermission denied)re"},
    {Const::core_login_incorrect, Kind::text, R"re(^.*Login incorrect)re"},
    {Const::core_rommon_prompt, Kind::text, R"re(^(.*)(rommon(.*))+>.*$)re"},
    {Const::core_setup_dialog, Kind::text,
     R"re(^.*(initial|basic) configuration dialog\s?\??\s*((\[yes.*\])|(\(yes/no\))|(\(yes/no\)\s*(\[y\]))):)re"},

    {Const::basic_escape_char, Kind::text, R"re(Escape character is '\^\]'\.)re"},
    {Const::basic_username, Kind::text, R"re(^.*([Uu]sername|[Ll]ogin): ?$)re"},
    {Const::basic_password, Kind::text, R"re(^.*[Pp]assword: ?$)re"},
    {Const::basic_bad_passwords, Kind::text,
     R"re(^.*% (Bad passwords)|(Access denied)|(Authentication failed))re"},

    {Const::init_line_table, Kind::bytes, line_table_view},
};

// Checks each id against a running count from zero. Two swapped rows, or one missing in the
// middle, give a mismatch inside the loop.
constexpr bool rows_follow_enum()
{
    int i = 0;
    for (const Row &row : rows) {
        if (static_cast<int>(row.id) != i++) {
            return false;
        }
    }
    // A row missing at the end passes the loop, but leaves i one short of Const::count.
    return i == static_cast<int>(Const::count);
}
static_assert(rows_follow_enum(), "one row per constant, in enum order");

// Returns an empty Ref with an exception set when the object cannot be made.
Ref make(const Row &row) noexcept
{
    auto size = static_cast<Py_ssize_t>(row.data.size());
    if (row.kind == Kind::bytes) {
        return Ref::steal(PyBytes_FromStringAndSize(row.data.data(), size));
    }
    // The null error handler means strict decoding: invalid UTF-8 raises instead of being
    // replaced.
    PyObject *text = PyUnicode_DecodeUTF8(row.data.data(), size, nullptr);
    if (text != nullptr && row.kind == Kind::name) {
        // Interning may swap the pointer for an equal string that already exists and adjusts the
        // counts itself, so the Ref takes ownership only afterwards.
        PyUnicode_InternInPlace(&text);
    }
    return Ref::steal(text);
}

}  // namespace

ProcessRef constant_table[static_cast<int>(Const::count)];

// A failure part-way leaves the earlier slots filled and the others as they were, so the table is
// not to be read until a call has returned 0.
int prepare_constants() noexcept
{
    for (const Row &row : rows) {
        Ref value = make(row);
        if (!value) {
            return -1;
        }
        constant_table[static_cast<int>(row.id)].set(std::move(value));
    }
    // Hashed now, so that look-ups by name at run time find the hash cached.
    for (const ProcessRef &value : constant_table) {
        // -1 can only mean an error here, since CPython never uses it as a real hash.
        if (PyObject_Hash(value.get()) == -1) {
            return -1;
        }
    }
    return 0;
}

}  // namespace kavril
