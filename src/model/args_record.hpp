#pragma once
// The record of a plain model struct whose name is its type's, described by
// its fields alone: `MV_ARGS_RECORD(ServerInput, req("name", &T::name), ...)`
// inside namespace morvane::json. Records with defaults or a shape of their
// own are written out in full.
#include "core/json/fields.hpp"

#define MV_ARGS_RECORD(Type, ...)                           \
  template <>                                               \
  struct Record<model::Type> {                              \
    using T = model::Type;                                  \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = FieldTable{__VA_ARGS__}; \
  };
