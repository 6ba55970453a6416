// zarn_data_access._internal._state: the first module of the package to
// initialise, which makes the state that every module's copy of nanobind
// shares; every other module imports it first (import_shared_state).
#include "support.hpp"

ZARN_MODULE(_state, ) {}
