// The module frame of kavril._engine: the definition the loader finds and
// its exec slot, which makes the types.
#include "ref.hpp"
#include "clean.hpp"
#include "table.hpp"
#include "watcher.hpp"

namespace kavril::engine {

namespace {

int engine_exec(PyObject *module) noexcept
{
    if (!intern_names()) {
        return -1;
    }
    Ref table = Ref::steal(PyType_FromModuleAndSpec(module, &table_spec, nullptr));
    if (!table) {
        return -1;
    }
    Ref watcher = Ref::steal(PyType_FromModuleAndSpec(module, &watcher_spec, nullptr));
    if (!watcher) {
        return -1;
    }
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(table.get())) < 0 ||
        PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(watcher.get())) < 0) {
        return -1;
    }
    // The module is loaded once per process (see the slots): the type lives
    // as long as it does.
    table_type = reinterpret_cast<PyTypeObject *>(table.release());
    return 0;
}

PyMethodDef engine_methods[] = {
    {"clean", clean, METH_O,
     PyDoc_STR("clean(data, /)\n--\n\nOutput cleaned of terminal control as clean mode cleans it: control "
               "sequences, NUL, BEL and DEL removed, and each backspace with the character before it on its "
               "line, however long the line. A sequence not finished at the end of data is removed.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(engine_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef engine_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kavril._engine",
    .m_doc = PyDoc_STR("The stream engine: lines, their cleaning and decoding, and the patterns searched on them."),
    .m_size = 0,
    .m_methods = engine_methods,
    .m_slots = engine_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace kavril::engine

PyMODINIT_FUNC PyInit__engine(void)
{
    return PyModuleDef_Init(&kavril::engine::engine_def);
}
