// The module frame of kavril.patterns: the definition the loader finds, the
// create and exec slots, and the load failure path.
#include "basic_patterns.hpp"
#include "constants.hpp"
#include "core_patterns.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "traceback.hpp"

#include <cstdint>

// Nonzero makes the module execute as the program's main module. Set only by
// a program that embeds the host, before the module is executed.
extern "C" Py_EXPORTED_SYMBOL int __pyx_module_is_main_kavril__patterns;
int __pyx_module_is_main_kavril__patterns = 0;

namespace kavril {

ProcessState state;

namespace {

constexpr char load_function_name[] = "init kavril.patterns";
constexpr int load_line = 1;
// A load step's outcome: 0 for success, else the line its traceback entry
// reports, or no_entry for failures before the constant table exists.
constexpr int no_entry = -1;

// The first interpreter that created the module; -1 until then. Calls of the
// create slot never overlap, since they run under the host's global lock.
int64_t main_interpreter_id = -1;

int check_single_interpreter() noexcept
{
    int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id == -1) {
        return -1;
    }
    if (main_interpreter_id == -1) {
        main_interpreter_id = id;
        return 0;
    }
    if (id != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// A spec without the attribute is skipped; `allow_none` also stores None.
int copy_spec_to_module(PyObject *spec, PyObject *moddict, const char *from_name,
                        const char *to_name, bool allow_none) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from_name));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (!allow_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(moddict, to_name, value.get());
}

struct SpecCopy {
    const char *from_name;
    const char *to_name;
    bool allow_none;
};

constexpr SpecCopy spec_copies[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept
{
    if (check_single_interpreter() < 0) {
        return nullptr;
    }
    // Later imports in this interpreter get the module already executed.
    if (state.held_module) {
        return Py_NewRef(state.held_module.get());
    }
    Ref modname = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!modname) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(modname.get()));
    modname.reset();
    if (!module) {
        return nullptr;
    }
    PyObject *moddict = PyModule_GetDict(module.get());
    if (moddict == nullptr) {
        return nullptr;
    }
    for (const SpecCopy &c : spec_copies) {
        if (copy_spec_to_module(spec, moddict, c.from_name, c.to_name, c.allow_none) < 0) {
            return nullptr;
        }
    }
    return module.release();
}

int warn_on_other_runtime() noexcept
{
    constexpr int major = 3;
    constexpr int minor = 14;
    int runtime_major = static_cast<int>(Py_Version >> 24);
    int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (runtime_major == major && runtime_minor == minor) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  major, minor, "kavril.patterns", "does not match", runtime_major, runtime_minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Registered under its own name even when loaded under another one; an
// entry already there is kept, whatever it holds.
int register_module(PyObject *module) noexcept
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *key = constant(Const::module_name);
    int found = PyDict_Contains(modules, key);
    if (found != 0) {
        return found;
    }
    return PyDict_SetItem(modules, key, module);
}

int set_test_dict() noexcept
{
    Ref test = Ref::steal(PyDict_New());
    if (!test) {
        return -1;
    }
    return PyDict_SetItem(state.module_dict.get(), constant(Const::dunder_test), test.get());
}

// Puts a new reference into a process-wide slot; false when the call that
// was to make it failed.
bool keep(ProcessRef &slot, PyObject *made) noexcept
{
    if (made == nullptr) {
        return false;
    }
    slot.set(Ref::steal(made));
    return true;
}

// Steps after the module is held. Returns 0, no_entry or a source line.
int load(PyObject *module) noexcept
{
    if (!keep(state.module_dict, Py_XNewRef(PyModule_GetDict(module)))) {
        return no_entry;
    }
    if (!keep(state.builtins_module, PyImport_AddModuleRef("builtins"))) {
        return no_entry;
    }
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins_module.get()) < 0) {
        return no_entry;
    }
    if (warn_on_other_runtime() < 0) {
        return no_entry;
    }
    if (!keep(state.empty_tuple, PyTuple_New(0))) {
        return no_entry;
    }
    if (!keep(state.empty_bytes, PyBytes_FromStringAndSize(nullptr, 0))) {
        return no_entry;
    }
    if (prepare_constants() < 0) {
        return no_entry;
    }

    if (__pyx_module_is_main_kavril__patterns != 0) {
        if (PyObject_SetAttr(module, constant(Const::dunder_name), constant(Const::dunder_main)) < 0) {
            return load_line;
        }
    }
    if (register_module(module) < 0) {
        return load_line;
    }
    if (make_init_code() < 0) {
        return load_line;
    }

    if (int line = load_basic_patterns(); line != 0) {
        return line;
    }
    if (int line = create_core_patterns_class(); line != 0) {
        return line;
    }
    if (set_test_dict() < 0) {
        return load_line;
    }
    return 0;
}

int module_exec(PyObject *module) noexcept
{
    if (state.held_module) {
        if (state.held_module.get() == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'patterns' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.held_module.set(Ref::borrow(module));
    int failed = load(module);
    if (failed == 0) {
        return 0;
    }
    // The load failure path: the failed step has released its temporaries.
    if (failed != no_entry) {
        add_traceback_entry(load_function_name, failed);
    }
    state.held_module.clear();
    return -1;
}

PyMethodDef patterns_methods[] = {
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyModuleDef_Slot patterns_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},  // sentinel
};

PyModuleDef patterns_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "patterns",
    .m_doc = "\n    A basic database of patterns\n",
    .m_size = 0,
    .m_methods = patterns_methods,
    .m_slots = patterns_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace kavril

PyMODINIT_FUNC PyInit_patterns(void)
{
    return PyModuleDef_Init(&kavril::patterns_def);
}
