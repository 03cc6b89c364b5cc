// The function type of the initialiser: a C function that binds like a
// Python function (vectorcall, a method descriptor, GC, the attributes that
// inspect and pickle read), made once per process from a heap-type spec.
#include "function_type.hpp"

#include <cstddef>

namespace kavril {
namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *code;
    PyObject *annotations;  // made on first access
};

Function *as_function(PyObject *op) noexcept
{
    return reinterpret_cast<Function *>(op);
}

PyObject *function_vectorcall(PyObject *op, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept
{
    Function *f = as_function(op);
    auto meth = reinterpret_cast<PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)(void)>(f->def->ml_meth));
    return meth(op, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Python functions bind the same way: nothing to bind to gives the function.
PyObject *function_descr_get(PyObject *op, PyObject *obj, PyObject *) noexcept
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(op);
    }
    return PyMethod_New(op, obj);
}

PyObject *function_repr(PyObject *op) noexcept
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(op)->qualname, op);
}

// Pickled by reference, like a Python function: by module and qualified name.
PyObject *function_reduce(PyObject *op, PyObject *) noexcept
{
    return Py_NewRef(as_function(op)->qualname);
}

// The instance's own __module__. It is not a member, because a member's
// descriptor would stand in the type's dict where inspect and pickle read the
// type's module name.
PyObject *function_getattro(PyObject *op, PyObject *name) noexcept
{
    if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "__module__")) {
        return Py_NewRef(as_function(op)->module);
    }
    return PyObject_GenericGetAttr(op, name);
}

PyObject *get_none(PyObject *, void *) noexcept
{
    Py_RETURN_NONE;
}

PyObject *get_doc(PyObject *op, void *) noexcept
{
    PyObject *doc = as_function(op)->doc;
    return Py_NewRef(doc != nullptr ? doc : Py_None);
}

// Like a Python function's, deleting the documentation leaves None.
int set_doc(PyObject *op, PyObject *value, void *) noexcept
{
    Py_XSETREF(as_function(op)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject *get_annotations(PyObject *op, void *) noexcept
{
    Function *f = as_function(op);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(f->annotations);
}

int function_traverse(PyObject *op, visitproc visit, void *arg) noexcept
{
    Function *f = as_function(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    return 0;
}

int function_clear(PyObject *op) noexcept
{
    Function *f = as_function(op);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject *op) noexcept
{
    PyTypeObject *tp = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    function_clear(op);
    tp->tp_free(op);
    Py_DECREF(tp);
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Function, qualname), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},  // sentinel
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void *>(function_getattro)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},  // sentinel
};

PyType_Spec function_spec = {
    .name = "kavril.patterns.function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

// Made at the first load that needs it; every later function shares it.
ProcessRef function_type;

}  // namespace

Ref new_function(PyMethodDef *def, PyObject *name, PyObject *qualname, PyObject *module,
                 PyObject *globals, PyObject *code) noexcept
{
    if (!function_type) {
        Ref type = Ref::steal(PyType_FromSpec(&function_spec));
        if (!type) {
            return Ref();
        }
        function_type.set(std::move(type));
    }
    auto *tp = reinterpret_cast<PyTypeObject *>(function_type.get());
    Function *f = PyObject_GC_New(Function, tp);
    if (f == nullptr) {
        return Ref();
    }
    f->vectorcall = function_vectorcall;
    f->def = def;
    f->name = Py_NewRef(name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module);
    f->doc = def->ml_doc ? PyUnicode_FromString(def->ml_doc) : Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals);
    f->code = Py_NewRef(code);
    f->annotations = nullptr;
    Ref result = Ref::steal(reinterpret_cast<PyObject *>(f));
    if (f->doc == nullptr) {
        return Ref();
    }
    PyObject_GC_Track(f);
    return result;
}

}  // namespace kavril
