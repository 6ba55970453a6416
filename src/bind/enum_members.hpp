// The members of the package's enumerations that records hand out, each
// made once by calling its enumeration and kept for the life of the
// interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "format/enums.hpp"
#include "records/records.hpp"
#include "records/rules.hpp"
#include "shared_objects.hpp"
#include "support.hpp"

namespace zarn::py {

namespace nb = nanobind;

inline PyEnum py_enum(ValueEnum kind) { return PyEnum(uint8_t(kind)); }

// The enumeration, from the shared table.
inline nb::handle enum_type(PyEnum kind) {
    const EnumHome &home = kEnumHomes[size_t(kind)];
    return shared(shared_objects().enum_types[size_t(kind)], home.module, home.name);
}

// The member of value v, made once (for 0-63) by calling the enumeration.
inline nb::object enum_member(PyEnum kind, int64_t value) {
    static Kept members[kPyEnumCount][64];
    if (value < 0 || value > 63) return enum_type(kind)(value);
    return nb::borrow(members[size_t(kind)][size_t(value)].get([&] { return enum_type(kind)(value); }));
}

// The member that a record holds when the file does not store the field.
inline nb::handle enum_default(ValueEnum kind) {
    static Kept defaults[kValueEnumCount];
    return defaults[size_t(kind)].get([kind] { return enum_type(py_enum(kind)).attr(absent_member_name(kind)); });
}
inline nb::handle enum_default(PyEnum kind) { return enum_default(ValueEnum(uint8_t(kind))); }

template <typename I>
nb::object value_enum(ValueEnum kind, const std::optional<I> &v) {
    return v ? enum_member(py_enum(kind), *v) : nb::borrow(enum_default(kind));
}
inline nb::object detector_member(DetectorType v) { return enum_member(PyEnum::Detector, int64_t(v)); }
template <typename E>
nb::object opt_enum(PyEnum kind, const std::optional<E> &v) {
    return v ? enum_member(kind, int64_t(*v)) : nb::none();
}

}  // namespace zarn::py

// The format's symbols handed out as their members of ZarnSymbols. The
// enumeration is the enumerations module's own, not one registered with
// nanobind (enum_module.cpp).
NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)
template <>
struct type_caster<zarn::Symbol> {
    NB_TYPE_CASTER(zarn::Symbol, const_name("zarn_data_access._internal._enum.ZarnSymbols"))

    static handle from_cpp(zarn::Symbol symbol, rv_policy, cleanup_list *) noexcept {
        try {
            return zarn::py::enum_member(zarn::py::PyEnum::Symbol, int64_t(symbol)).release();
        } catch (python_error &e) {
            e.restore();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "a symbol could not be handed out");
        }
        return handle();
    }
};
NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
