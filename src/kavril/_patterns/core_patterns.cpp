// The class KavrilCorePatterns and its initialiser, which puts the sixteen
// core pattern texts of the constant table onto each new instance.
#include "core_patterns.hpp"

#include "function_type.hpp"
#include "state.hpp"
#include "traceback.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace kavril {
namespace {

// Builds the class KavrilCorePatterns during the load and supplies the C function behind its
// __init__. make_init_code() has to succeed first, because create_core_patterns_class() passes the
// code object kept in `state` to the new function; both rely on the constant table being filled.
// On instantiation, core_patterns_init() gets the instance from take_self() and stores the core
// texts in order. A failure there adds a traceback entry with the matching source line.
constexpr char init_function_name[] = "kavril.patterns.KavrilCorePatterns.__init__";
constexpr int class_line = 15;

// With given = 2 the text reads "__init__() takes exactly 1 positional argument (2 given)"; the
// empty string stands where a plural ending would go.
void positional_count_error(Py_ssize_t given) noexcept
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "__init__", "exactly", Py_ssize_t{1}, "", given);
}

// Exact strings are compared here rather than through the host's equality,
// which an exact string never overrides.
bool same_text(PyObject *a, PyObject *b) noexcept
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    // The kind is the width of a character in bytes (1, 2 or 4), so length times kind is the byte
    // count to compare: 4 * 1 for "self". CPython stores a string at its narrowest width, so equal
    // texts have equal kinds.
    int kind = PyUnicode_KIND(a);
    // Length and width first: the hash of a key not yet hashed costs a pass.
    return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           PyObject_Hash(a) == PyObject_Hash(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) == 0;
}

// 1 when the keyword names the parameter self, 0 when not, -1 with an
// exception set.
int names_self(PyObject *key) noexcept
{
    PyObject *self_name = constant(Const::self);
    // The constant is interned, so an interned keyword name matches by identity without its text
    // being read.
    if (key == self_name) {
        return 1;
    }
    if (PyUnicode_CheckExact(key)) {
        return same_text(key, self_name);
    }
    // A str subclass may define its own __eq__, so this comparison can run Python code and can
    // fail with -1.
    if (PyUnicode_Check(key)) {
        return PyObject_RichCompareBool(key, self_name, Py_EQ);
    }
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "__init__");
    return -1;
}

// The one parameter, self, given positionally or by keyword; empty with an
// exception set when the arguments do not fit.
Ref take_self(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // With two or more positional arguments the count error is raised whatever the keywords are.
    if (nkw == 0 || nargs >= 2) {
        if (nargs != 1) {
            positional_count_error(nargs);
            return Ref();
        }
        return Ref::borrow(args[0]);
    }
    Ref self = nargs == 1 ? Ref::borrow(args[0]) : Ref();
    // True while self has no value yet; one positional argument closes it from the start.
    bool open = nargs == 0;
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        int match = names_self(key);
        if (match < 0) {
            return Ref();
        }
        if (match && open) {
            // Vectorcall places keyword values after the positional ones, in kwnames order. nargs
            // is 0 here, so the value of keyword i is args[i].
            self = Ref::borrow(args[nargs + i]);
            open = false;
            continue;
        }
        // One positional argument plus self=x counts as multiple values. Any other name, or a
        // second match after self came by keyword, is reported as unexpected.
        if (match && nargs == 1) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         "__init__", key);
        }
        else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         "__init__", key);
        }
        return Ref();
    }
    if (!self) {
        positional_count_error(0);
    }
    return self;
}

PyObject *core_patterns_init(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept
{
    Ref self = take_self(args, nargs, kwnames);
    if (!self) {
        // No assignment has begun, so the entry names the initialiser's first line.
        add_traceback_entry(init_function_name, init_first_line);
        return nullptr;
    }
    // Borrowed from `self`, which keeps the instance alive while a store runs Python code.
    PyObject *obj = self.get();
    for (std::size_t i = 0; i < std::size(core_assignments); i++) {
        // Read for every assignment: a __setattr__ may change the type's slot.
        setattrofunc setattro = Py_TYPE(obj)->tp_setattro;
        PyObject *name = constant(core_assignments[i].name);
        PyObject *text = constant(core_assignments[i].text);
        int rc = setattro != nullptr ? setattro(obj, name, text) : PyObject_SetAttr(obj, name, text);
        // Attributes stored before the failure stay on the instance. The index picks both the
        // assignment and its line: i = 2 is `username` and init_assignment_lines[2].
        if (rc < 0) {
            add_traceback_entry(init_function_name, init_assignment_lines[i]);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// new_function() keeps a pointer to this definition, not a copy, so it must have static lifetime.
PyMethodDef core_patterns_init_def = {
    "__init__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(core_patterns_init)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

}  // namespace

int make_init_code() noexcept
{
    Ref varnames = Ref::steal(PyTuple_Pack(1, constant(Const::self)));
    if (!varnames) {
        return -1;
    }
    // Never executed: it only has to be as long as the location table says.
    auto size = static_cast<Py_ssize_t>(2 * init_line_table.code_units);
    // A null source leaves the bytes uninitialised, so they are zeroed before the code object is
    // made. A code unit takes two bytes: 10 units need 20.
    Ref instructions = Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!instructions) {
        return -1;
    }
    std::memset(PyBytes_AS_STRING(instructions.get()), 0, static_cast<size_t>(size));
    PyObject *empty = state.empty_tuple.get();
    // The leading numbers are one argument, no positional-only or keyword-only ones, one local and
    // no stack; varnames must agree with that single local.
    Ref code = Ref::steal(PyUnstable_Code_NewWithPosOnlyArgs(
        1, 0, 0, 1, 0, CO_OPTIMIZED | CO_NEWLOCALS, instructions.get(), empty, empty,
        varnames.get(), empty, empty, constant(Const::file_name), constant(Const::dunder_init),
        constant(Const::dunder_init), init_first_line, constant(Const::init_line_table),
        state.empty_bytes.get()));
    if (!code) {
        return -1;
    }
    state.init_code.set(std::move(code));
    return 0;
}

int create_core_patterns_class() noexcept
{
    PyObject *class_name = constant(Const::class_name);
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) {
        return class_line;
    }
    // Set explicitly, because type() would otherwise take __module__ from the globals of whichever
    // Python frame is running.
    if (PyDict_SetItem(ns.get(), constant(Const::dunder_module), constant(Const::module_name)) < 0) {
        return class_line;
    }
    if (PyDict_SetItem(ns.get(), constant(Const::dunder_qualname), class_name) < 0) {
        return class_line;
    }

    Ref init = new_function(&core_patterns_init_def, constant(Const::dunder_init),
                            constant(Const::init_qualname), constant(Const::module_name),
                            state.module_dict.get(), state.init_code.get());
    if (!init) {
        return init_first_line;
    }
    // Only a hint that matters on free-threaded builds; its result is not an error code, so it is
    // ignored.
    PyUnstable_Object_EnableDeferredRefcount(init.get());
    if (PyDict_SetItem(ns.get(), constant(Const::dunder_init), init.get()) < 0) {
        return init_first_line;
    }
    init.reset();

    // The arguments of type(name, bases, dict); empty bases make the class derive from object.
    PyObject *args[] = {class_name, state.empty_tuple.get(), ns.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), args, 3, nullptr));
    if (!cls) {
        return class_line;
    }
    PyUnstable_Object_EnableDeferredRefcount(cls.get());
    // Published last, so a failure in an earlier step adds no class to the module's dict.
    if (PyDict_SetItem(state.module_dict.get(), class_name, cls.get()) < 0) {
        return class_line;
    }
    return 0;
}

}  // namespace kavril
