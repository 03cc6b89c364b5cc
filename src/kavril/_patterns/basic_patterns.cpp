// The basic pattern mapping: four pattern texts handed to the package's
// AttributeDict and published as the module attribute `patterns`.
#include "basic_patterns.hpp"

#include "constants.hpp"
#include "state.hpp"

namespace kavril {
namespace {

constexpr int import_line = 4;
constexpr int call_line = 6;
constexpr int mapping_line = 7;

struct Entry {
    Const key;
    Const text;
};

constexpr Entry basic_entries[] = {
    {Const::escape_char, Const::basic_escape_char},
    {Const::username, Const::basic_username},
    {Const::password, Const::basic_password},
    {Const::bad_passwords, Const::basic_bad_passwords},
};

// The entry of sys.modules under "<module's name>.<attr>"; empty when there is
// none or it cannot be looked for.
Ref submodule_entry(PyObject *module, PyObject *attr) noexcept
{
    const char *name = PyModule_GetName(module);
    if (name == nullptr) {
        return Ref();
    }
    Ref full = Ref::steal(PyUnicode_FromString(name));
    if (full) {
        full = Ref::steal(PyUnicode_Concat(full.get(), constant(Const::dot)));
    }
    if (full) {
        full = Ref::steal(PyUnicode_Concat(full.get(), attr));
    }
    return full ? Ref::steal(PyImport_GetModule(full.get())) : Ref();
}

// `from <module> import <attr>`, with level 0. The host's import operation is
// skipped when the module is already imported and has the attribute.
Ref import_name_from(PyObject *module_name, PyObject *attr) noexcept
{
    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (!module && PyErr_Occurred()) {
        return Ref();
    }
    if (module) {
        int has = PyObject_HasAttrWithError(module.get(), attr);
        if (has < 0) {
            return Ref();
        }
        if (has == 0) {
            module.reset();
        }
    }
    if (!module) {
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) {
            return Ref();
        }
        Ref fromlist = Ref::steal(PyList_New(1));
        if (!fromlist) {
            return Ref();
        }
        PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(attr));
        module = Ref::steal(PyImport_ImportModuleLevelObject(
            module_name, state.module_dict.get(), locals.get(), fromlist.get(), 0));
        if (!module) {
            return Ref();
        }
    }

    getattrofunc getattro = Py_TYPE(module.get())->tp_getattro;
    Ref value = Ref::steal(getattro != nullptr ? getattro(module.get(), attr)
                                               : PyObject_GetAttr(module.get(), attr));
    if (value) {
        return value;
    }
    // A submodule of that name counts, as it does for the import statement.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        value = submodule_entry(module.get(), attr);
        if (value) {
            return value;
        }
    }
    // Whatever went wrong on the way stays visible as the context.
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    PyErr_Format(PyExc_ImportError, "cannot import name %S", attr);
    if (cause) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(exc.get(), cause.release());
        PyErr_SetRaisedException(exc.release());
    }
    return Ref();
}

// A module-level name: the module's dict first, then the builtins.
Ref lookup_module_global(PyObject *name) noexcept
{
    PyObject *value = nullptr;
    // The name is a hashed constant, so the dict uses the hash it caches.
    int found = PyDict_GetItemRef(state.module_dict.get(), name, &value);
    if (found != 0) {
        return Ref::steal(value);
    }
    if (PyObject_GetOptionalAttr(state.builtins_module.get(), name, &value) < 0) {
        return Ref();
    }
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref::steal(value);
}

Ref make_basic_mapping() noexcept
{
    Ref mapping = Ref::steal(PyDict_New());
    if (!mapping) {
        return Ref();
    }
    for (const Entry &e : basic_entries) {
        if (PyDict_SetItem(mapping.get(), constant(e.key), constant(e.text)) < 0) {
            return Ref();
        }
    }
    return mapping;
}

}  // namespace

int load_basic_patterns() noexcept
{
    PyObject *name = constant(Const::AttributeDict);
    {
        Ref imported = import_name_from(constant(Const::utils_module), name);
        if (!imported) {
            return import_line;
        }
        if (PyDict_SetItem(state.module_dict.get(), name, imported.get()) < 0) {
            return import_line;
        }
    }

    Ref attribute_dict = lookup_module_global(name);
    if (!attribute_dict) {
        return call_line;
    }
    Ref mapping = make_basic_mapping();
    if (!mapping) {
        return mapping_line;
    }
    // A free slot ahead of the argument lets a bound callee prepend its self.
    PyObject *args[] = {nullptr, mapping.get()};
    Ref patterns = Ref::steal(PyObject_Vectorcall(attribute_dict.get(), args + 1,
                                                  1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    mapping.reset();
    attribute_dict.reset();
    if (!patterns) {
        return call_line;
    }
    if (PyDict_SetItem(state.module_dict.get(), constant(Const::patterns), patterns.get()) < 0) {
        return call_line;
    }
    return 0;
}

}  // namespace kavril
