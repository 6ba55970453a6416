// zarn_data_access._internal._state: makes the state that every module's
// copy of nanobind shares (its registry of types), and nothing else; every
// other module of the package imports it before nanobind sets that module
// up (module_may_start, support.hpp).
#include "support.hpp"

namespace {

int exec_module(PyObject *m) noexcept {
    if (zarn::py::refuse_other_interpreter()) return -1;
    zarn::py::set_up_nanobind(m);
    return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, (void *)exec_module}, NB_MODULE_SLOTS_2};

PyModuleDef module_definition = {.m_base = PyModuleDef_HEAD_INIT,
                                 .m_name = "_state",
                                 .m_doc = nullptr,
                                 .m_size = sizeof(zarn::py::ModuleShare),
                                 .m_methods = nullptr,
                                 .m_slots = module_slots,
                                 .m_traverse = nullptr,
                                 .m_clear = nullptr,
                                 .m_free = zarn::py::free_module};

}  // namespace

extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit__state(void);
extern "C" PyObject *PyInit__state(void) { return PyModuleDef_Init(&module_definition); }
