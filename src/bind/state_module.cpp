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

}  // namespace

ZARN_MODULE_DEFINITION(_state, exec_module)
