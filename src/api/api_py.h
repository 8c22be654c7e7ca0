// Helpers shared by the public entry's bindings.
#pragma once
#include <string>

#include "core/registry.h"

namespace quarn::api {

// The values of ModelLoadClsType as a Python list literal: ['AutoModelForCausalLM'].
std::string load_cls_type_values();

// Raises quarn_core.<class_name>(detail) with `cause` as its __cause__.
[[noreturn]] void raise_from(const char* class_name, py::handle detail, const py::error_already_set& cause);

bool truthy(py::handle value);

void register_config_loading(py::module_& m);
void register_release_queries(py::module_& m);
void register_quantize_entry(py::module_& m);

}  // namespace quarn::api
