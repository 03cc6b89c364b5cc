// The floor for the initialiser's cost: the same sixteen stores through the
// type's tp_setattro, with interned names, and nothing else.
#include <Python.h>

namespace {

constexpr const char *names[16] = {
    "useracess", "escape_char", "username", "password", "bad_passwords", "press_return",
    "press_enter", "more_prompt", "connection_refused", "confirm_prompt", "confirm_prompt_y_n",
    "yes_no_prompt", "permission_denied", "login_incorrect", "rommon_prompt", "setup_dialog",
};
PyObject *interned[16];
PyObject *texts[16];

int store_all(PyObject *obj) noexcept
{
    setattrofunc setattro = Py_TYPE(obj)->tp_setattro;
    for (int i = 0; i < 16; i++) {
        if (setattro(obj, interned[i], texts[i]) < 0) {
            return -1;
        }
    }
    return 0;
}

// make(cls): cls() and the sixteen stores.
PyObject *make(PyObject *, PyObject *cls) noexcept
{
    PyObject *obj = PyObject_CallNoArgs(cls);
    if (obj == nullptr) {
        return nullptr;
    }
    if (store_all(obj) < 0) {
        Py_DECREF(obj);
        return nullptr;
    }
    return obj;
}

// fill(obj): the sixteen stores on an existing object.
PyObject *fill(PyObject *, PyObject *obj) noexcept
{
    if (store_all(obj) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// setup(texts): the sixteen texts to store, in order.
PyObject *setup(PyObject *, PyObject *seq) noexcept
{
    if (!PyTuple_Check(seq) || PyTuple_GET_SIZE(seq) != 16) {
        PyErr_SetString(PyExc_TypeError, "setup() takes a tuple of sixteen texts");
        return nullptr;
    }
    for (int i = 0; i < 16; i++) {
        Py_XSETREF(texts[i], Py_NewRef(PyTuple_GET_ITEM(seq, i)));
        if (interned[i] == nullptr && (interned[i] = PyUnicode_InternFromString(names[i])) == nullptr) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef floor_methods[] = {
    {"make", make, METH_O, nullptr},
    {"fill", fill, METH_O, nullptr},
    {"setup", setup, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef floor_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "floor",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = floor_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_floor(void)
{
    return PyModule_Create(&floor_def);
}
