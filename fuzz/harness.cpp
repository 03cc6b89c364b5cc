// The libFuzzer target: every input goes to check() of fuzz/watch_check.py,
// in an interpreter embedded once. The extension modules it loads carry
// coverage (KAVRIL_FUZZ), and so do the branches taken in the Python parts
// (fuzz/branches.py, through the module _fuzz_branches here). An exception
// out of check() is a difference between the Watcher and the reference, or
// a fault, and ends the run with its traceback printed.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace {

PyObject *check = nullptr;

// libFuzzer takes every counter in this section as coverage, as it takes
// the modules' own: one per branch of the Python code followed, hashed.
constexpr std::size_t branch_slots = 1 << 16;
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t branch_counters[branch_slots];

// code object -> its place, a hash of what names it (the same in every
// process of a run, unlike its address). Keyed by address: a code object's
// own hash is computed anew on each call. The codes followed stay alive.
std::unordered_map<PyObject *, std::size_t> places;

// sys.monitoring's BRANCH_LEFT and BRANCH_RIGHT: (code, offset, destination).
PyObject *branch(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "branch() takes the code, the offset and the destination");
        return nullptr;
    }
    auto place = places.find(args[0]);
    if (place == places.end()) {
        Py_RETURN_NONE;
    }
    std::size_t from = PyLong_AsSize_t(args[1]), to = PyLong_AsSize_t(args[2]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    std::size_t slot = (place->second ^ (from * 0x9E3779B1u) ^ (to * 0x85EBCA77u)) % branch_slots;
    if (branch_counters[slot] != 0xFF) {
        ++branch_counters[slot];
    }
    Py_RETURN_NONE;
}

PyObject *follow(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "follow() takes a code object and its place");
        return nullptr;
    }
    std::size_t place = PyLong_AsSize_t(args[1]);
    if (place == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (places.emplace(args[0], place).second) {
        Py_INCREF(args[0]);
    }
    Py_RETURN_NONE;
}

PyMethodDef branch_methods[] = {
    {"branch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(branch)), METH_FASTCALL,
     "The callback of sys.monitoring's branch events: counts the branch."},
    {"follow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(follow)), METH_FASTCALL,
     "follow(code, place): counts the branches of code at place."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef branch_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_fuzz_branches",
    .m_doc = "The fuzz target's counters of Python branches.",
    .m_size = -1,
    .m_methods = branch_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject *init_branch_module() { return PyModule_Create(&branch_module); }

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "\nwatch-fuzzer: %s\n", what);
    if (PyErr_Occurred()) {
        PyErr_Print();
    }
    std::fflush(stderr);
    std::abort();
}

void ensure(PyStatus status) {
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
}

}  // namespace

// The interpreter frees little of what it holds at exit: leaks are the
// reliability tests' job (debug interpreter), not LeakSanitizer's.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every block from malloc, so that ASan sees the objects the modules make.
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    ensure(Py_PreInitialize(&pre));
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The command line and the signals are libFuzzer's. PYTHONPATH (from
    // ./dev fuzz) finds the installed package, the reference and the check.
    config.parse_argv = 0;
    config.install_signal_handlers = 0;
    if (PyImport_AppendInittab("_fuzz_branches", init_branch_module) < 0) {
        fail("cannot add _fuzz_branches");
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    ensure(status);
    PyObject *module = PyImport_ImportModule("watch_check");
    if (module == nullptr) {
        fail("cannot import watch_check");
    }
    check = PyObject_GetAttrString(module, "check");
    Py_DECREF(module);
    if (check == nullptr) {
        fail("watch_check has no check()");
    }
    // After watch_check: the modules whose branches count are loaded.
    PyObject *branches = PyImport_ImportModule("branches");
    if (branches == nullptr) {
        fail("cannot import branches");
    }
    Py_DECREF(branches);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    PyObject *input = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(size));
    if (input == nullptr) {
        fail("cannot make the input's bytes");
    }
    PyObject *result = PyObject_CallOneArg(check, input);
    Py_DECREF(input);
    if (result == nullptr) {
        fail("check() raised: the Watcher and the reference differ, or one of them failed");
    }
    Py_DECREF(result);
    return 0;
}
