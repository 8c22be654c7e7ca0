// Helpers shared by the public entry's bindings.
#pragma once
#include <string>

#include "core/registry.h"
#include "pipeline/stage_util.h"
#include "quant/convert_py.h"

namespace quarn::api {

using pipeline::raise_from;

// The values of ModelLoadClsType as a Python list literal: ['AutoModelForCausalLM'].
std::string load_cls_type_values();

void register_config_loading(py::module_& m);
void register_release_queries(py::module_& m);
void register_quantize_entry(py::module_& m);

}  // namespace quarn::api
