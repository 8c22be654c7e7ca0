// Helpers shared by the public entry's bindings.
#pragma once
#include <memory>
#include <string>
#include <vector>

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

// Held from the save_dir check to the end of the save: one run at a time writes a save_dir
// (an operating-system lock, which dies with its process; another live run is refused).
// Taking it first sorts out what a killed run left in or beside save_dir: the earlier
// checkpoint put back or the interrupted move finished, staging folders removed. With
// dry_run it only looks: refuses where a run would be refused, says what a run would do.
class SaveDirLock {
 public:
  SaveDirLock(py::handle save_dir, bool dry_run);
  ~SaveDirLock();
  SaveDirLock(const SaveDirLock&) = delete;
  SaveDirLock& operator=(const SaveDirLock&) = delete;

 private:
  void release() noexcept;
  int fd_ = -1;
  std::string lock_file_;          // empty where save_dir's own folder is locked
  std::vector<std::string> made_;  // folders made to hold the lock file, outermost first
};

// Writes model, configuration and tokenizer into a staging folder, then moves them into
// save_dir; on a failure or an interrupt before the new checkpoint is complete, save_dir is
// left as it was and the staging folder removed.
void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size);
// The tokenizer of model_name_or_path, as the save writes it; a failure is a failed save.
py::object load_tokenizer(py::handle model_name_or_path, py::handle save_dir);

// For the duration of one call from the main thread: SIGTERM raises SystemExit, so that the
// save cleans up or rolls back as on Ctrl-C. On the way out the caller's handler is put back
// and, if SIGTERM came, delivered it again: by default the process then ends as SIGTERM ends it.
class SigtermScope {
 public:
  SigtermScope();
  ~SigtermScope();
  SigtermScope(const SigtermScope&) = delete;
  SigtermScope& operator=(const SigtermScope&) = delete;

 private:
  py::object previous_;  // the caller's handler; null where none was replaced
  std::shared_ptr<bool> received_ = std::make_shared<bool>(false);
};

void register_config_loading(py::module_& m);
void register_release_queries(py::module_& m);
void register_quantize_entry(py::module_& m);

}  // namespace quarn::api
