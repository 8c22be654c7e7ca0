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

// Refuses, before any weight is read, a max_shard_size that the save could not read and a
// device that is not there or not usable (a dry run only warns about the device).
void check_run_options(py::handle max_shard_size, py::handle device, py::handle dry_run);
// The model from from_pretrained(..., output_loading_info=True). A load that left weights
// of the model unfilled is refused; checkpoint weights the model does not take are logged.
py::object checked_load(py::object loaded, py::handle model_name_or_path);

void register_config_loading(py::module_& m);
void register_release_queries(py::module_& m);
void register_quantize_entry(py::module_& m);

}  // namespace quarn::api
