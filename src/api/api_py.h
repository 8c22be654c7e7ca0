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

// Refuses, before any weight is read, a save_dir that is the model's own folder, an
// existing path that is not a folder, or a folder that cannot be created or written.
void check_save_dir(py::handle model_name_or_path, py::handle save_dir);
// Writes model, configuration and tokenizer into a staging folder, then moves them into
// save_dir; on any failure save_dir is left as it was and the staging folder removed.
void save_checkpoint(py::handle model, py::handle model_name_or_path, py::handle save_dir,
                     py::handle max_shard_size);

void register_config_loading(py::module_& m);
void register_release_queries(py::module_& m);
void register_quantize_entry(py::module_& m);

}  // namespace quarn::api
