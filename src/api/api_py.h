// Helpers shared by the public entry's bindings.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/registry.h"
#include "pipeline/stage_util.h"
#include "quant/convert_py.h"

namespace quarn::api {

using pipeline::raise_from;

// The first few of a list of names, for a message: 'a', 'b', 'c', ... (each as quoted_name).
std::string first_names(const py::list& names, size_t shown = 5);
// A path for a message, whatever bytes it holds: its bytes as they are where they are UTF-8, and each
// byte that is not written \xNN, as Python writes it in the repr of bytes; so a message is always text.
std::string shown_path(const std::string& bytes);
// The same for a path of Python's (str, with os.fsdecode's \udcNN for such a byte, bytes or
// os.PathLike); anything else as its str(). Never raises for what it is given.
std::string shown_path(py::handle path);
// The bytes are UTF-8 throughout (so shown_path shows them as they are).
bool is_utf8(const std::string& bytes);
// repr() of a name (a str), os.fsdecode's \udcNN for a byte that is not UTF-8 written \xNN as above.
std::string quoted_name(py::handle name);

// The values of ModelLoadClsType as a Python list literal: ['AutoModelForCausalLM'].
std::string load_cls_type_values();

// transformers raises some errors while handling others without naming those as their cause, and
// then the one it handled is what stopped the load: without protobuf, its `except
// import_protobuf_decode_error():` around a tokenizer's construction raises ImportError in place of
// whatever that raised, Ctrl-C included. So an interrupt (not an Exception) anywhere in the chain of
// a loader's failure `e` is raised as itself, traceback and all: the load was stopped, not refused.
// Otherwise returns the innermost error of the chain (following each error's cause, else its
// context where not suppressed); None where `e` is alone. The chain ends above what the library's
// caller is handling, if anything: that error is the caller's, never taken for the loader's.
py::object handled_error(py::error_already_set& e);
// "<class>: <text>" of an exception, for a message that names it; for one whose text cannot be made
// (its __str__ raises), "<class>: <exception str() failed>", as a traceback names it.
std::string error_text(py::handle exc);
// The text of an exception, or where that cannot be made, error_text's naming of it.
std::string readable_text(py::handle exc);
// A loader's failure for a message: its text, and the innermost error of its chain where there is
// one (handled_error, whose interrupts it raises).
std::string loader_text(py::error_already_set& e);

// What tells one file or folder from another whatever path reaches it: a folder can be seen at
// several paths that no link joins (a bind mount, one export mounted twice).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Refuses, before any weight is read, a save_dir that is the model's own folder (for a
// hub identifier: its snapshot in the cache) by whatever path, an existing path that is not
// a folder, a folder that cannot be created or written, and a path longer than the file
// system takes.
void check_save_dir(py::handle model_name_or_path, py::handle save_dir, py::handle cache_dir);
// Refuses, before any weight is read, what stands where the save writes its files in an
// existing save_dir (anything but a regular file), and paths of the tokenizer's files that
// would be longer than the file system takes.
void check_save_files(py::handle save_dir, py::handle tokenizer);
// Writes model, configuration and tokenizer into a staging folder, then moves them into
// save_dir; on a failure or an interrupt before the new checkpoint is complete, save_dir is
// left as it was and the staging folder removed.
void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size);
// The folder whose file system receives the checkpoint as it is written: where the staging
// folder of save_dir goes, or the nearest folder of it that exists.
py::object staging_file_system(py::handle save_dir);
// Bytes of the marker that a save into save_dir writes, at their fewest (it lists no file); 0 where
// save_dir is still to be made, which a save makes without one.
int64_t marker_bytes(py::handle save_dir);

// model_name_or_path names a folder on this machine (not a hub identifier).
bool is_local_folder(py::handle p);
// A path argument with a leading ~ expanded as the shell would; None and other values as they are.
py::object expand_user_path(py::handle path);
// The folder of a hub model's cached snapshot (that of its main revision), found without
// a download; None for a local folder or a model not in the cache.
py::object cached_snapshot_folder(py::handle model_name_or_path, py::handle cache_dir);

// The quantize arguments that the checks before the load read.
struct QuantOptions {
  py::handle method, dynamic, pedantic_level, trust_remote_code, cache_dir, save_dir;
};
// What the save writes of a model's tensors, from their shapes alone.
struct SavedTensors {
  struct Tensor {
    int64_t name_bytes = 0;  // of its name, as a header and the index list it
    int64_t entry_bytes = 0;  // of its entry in a safetensors header, without the offsets
    int64_t data_bytes = 0;
    int64_t numel = 0;
  };
  std::vector<Tensor> tensors;  // in the order of the state dict the save splits
  bool generation_config = false;  // the model's save writes generation_config.json
};

// What quantize knows before it reads weights, beyond configuration, options and save_dir.
struct PreloadChecks {
  // What the tokenizer's save writes, measured by check_room: bytes of each file, and its folders.
  struct TokenizerFiles {
    std::vector<int64_t> bytes;
    int64_t folders = 0;
  };
  py::object tokenizer;  // loaded, without remote code; the save writes it
  py::object width_hook = py::none();  // quantization hook whose widths the loaded model must show
  py::object save_dir, layer_type, quant_hook, config_updates;  // what the room check needs
  // The checkpoint's tensors, where the model built from the configuration told them.
  std::optional<SavedTensors> tensors;
  // Refuses a tokenizer that cannot be saved and, where the checkpoint's size is known, a save_dir
  // whose file system has no room or too few free inodes for it.
  void check_room(py::handle max_shard_size) const;
  // Refuses, before any calibration, what the configuration could not tell: layer widths, and
  // the room for the checkpoint.
  void check_loaded(py::handle model, py::handle max_shard_size) const;

 private:
  void check_room_for(const SavedTensors& tensors, py::handle max_shard_size) const;
  mutable std::optional<TokenizerFiles> tokenizer_files_;
};
// Refuses a checkpoint that is quantized already: its configuration has a quantization_config.
void check_not_quantized(py::handle model_name_or_path, py::handle config);
// Loads the tokenizer (refusing a checkpoint without usable tokenizer files) and, from a model
// built on the meta device from the configuration where that can be done, refuses for "awq"
// layer widths that its layout cannot hold and tells the size of the checkpoint.
PreloadChecks check_before_loading(py::handle model_name_or_path, py::handle config, py::handle factory,
                                   py::handle loader, const QuantOptions& options);

// Refuses, before any weight is read, a max_shard_size that the save could not read and a
// device that is not there or not usable (a dry run only warns about the device). Returns the
// shard size to pass to the save.
py::object check_run_options(py::handle max_shard_size, py::handle device, py::handle dry_run);
// The model from from_pretrained(..., output_loading_info=True). A load that left weights
// of the model unfilled is refused; checkpoint weights the model does not take are logged.
py::object checked_load(py::object loaded, py::handle model_name_or_path);

// Held from the save_dir check to the end of the save: one run at a time writes a save_dir
// (an operating-system lock, which dies with its process; another live run is refused), by
// whatever path it reaches the folder: the lock is taken on a file beside save_dir and on
// save_dir's own folder where it exists.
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
  int fd_ = -1;                    // the lock file beside save_dir
  int folder_fd_ = -1;             // save_dir's own folder, where it exists
  std::string lock_file_;
  FileIdentity lock_identity_;     // of the lock file this run holds
  std::vector<std::string> made_;  // folders made to hold the lock file, outermost first
};

// For the duration of one call from the main thread, the signals that stop it:
//  - SIGTERM (unless ignored, or handled outside Python) raises SystemExit, so that the save cleans
//    up or rolls back as on Ctrl-C. On the way out the caller's handler is put back and, if SIGTERM
//    came, delivered again: by default the process then ends as SIGTERM ends it.
//  - SIGINT, where Python's own handler is in place (a caller's handler, or SIGINT ignored, is left
//    alone), raises KeyboardInterrupt at once as that handler does, and is remembered: code of
//    others may swallow that one (a finalizer, whose exceptions Python drops) or turn it into
//    another error. One swallowed by a finalizer that a garbage collection ran is raised again at
//    the first instruction after that collection; and after a Ctrl-C, whatever a step of the call
//    returns or raises comes out as KeyboardInterrupt (run, surface).
// signal.signal runs the pending handlers before it changes anything, so a signal that came while
// C++ ran is taken while the handlers are put in place or back: it is the call's all the same, and
// the handlers in place before are put back on every way out.
class InterruptScope {
 public:
  // Where the set-up stops half way (a signal taken in it included), what it put in place is taken
  // away again and what stopped it comes out as run would give it.
  InterruptScope();
  ~InterruptScope();  // a last resort: puts back what run did not, raising nothing
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Runs the call, puts the caller's handlers back, then gives what comes out of it: after a
  // SIGTERM, SystemExit (the signal passed on to the caller's handler); after a Ctrl-C,
  // KeyboardInterrupt in place of a return or an error (an interrupt and SystemExit aside); else
  // what the call returned or raised.
  py::object run(const std::function<py::object()>& call);
  // Between two steps of the call: SystemExit where a SIGTERM came, KeyboardInterrupt where a Ctrl-C
  // came, although code of others swallowed the one raised then.
  void surface() const;

  struct Sigint;   // what the SIGINT handler records
  struct Outcome;  // what a call gave

 private:
  void install();
  py::object finish(Outcome outcome);
  void put_back(Outcome& outcome);
  bool put_back(int signum, py::handle previous, Outcome& outcome);
  void put_back_term(Outcome& outcome);
  bool interrupted() const;
  [[noreturn]] void raise_interrupt(py::handle replaced) const;
  py::object signal_;         // the signal module
  py::object previous_term_;  // the caller's SIGTERM handler; null where none was replaced
  std::shared_ptr<bool> term_received_ = std::make_shared<bool>(false);
  py::object previous_int_;   // the caller's SIGINT handler; null where none was replaced
  py::object callbacks_, collection_callback_;  // gc.callbacks, and ours in it
  std::shared_ptr<Sigint> sigint_;  // null where SIGINT is left alone
  bool open_ = false;               // handlers put in place and not back yet
};

// quantize's look at a call before anything is read (a FlexCheck): a required parameter it lacks is
// refused with TypeError naming it and the keywords given that are like it; each keyword its
// convention ignores is named in a warning, with the parameter it is like where one is; a true
// keyword that reads as `dry_run` misspelt where dry_run is not true, and a keyword dry_run=True
// under a positional one that writes, are refused with TypeError, since the run would write where
// the caller meant it not to. A NUL byte in model_name_or_path or save_dir is refused, and a bytes
// model_name_or_path is read as the path it names.
void check_quantize_call(const ParamList& params, const py::args& args, const py::kwargs& kwargs, Bound& bound);

void register_config_loading(py::module_& m);
void register_release_queries(py::module_& m);
void register_quantize_entry(py::module_& m);

}  // namespace quarn::api
