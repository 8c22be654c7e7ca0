// Helpers shared by the stage bindings: calibration passes, hook handles, progress
// displays, scopes and chained library errors.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/registry.h"

namespace quarn::pipeline {

// validate() of every stage: each accepts every configuration.
py::object accept_everything(Bound& args);

// Stores a constructor's arguments after self, in order, under the given attribute names.
void store_fields(Bound& args, std::initializer_list<const char*> names);

// Forward-hook handles of one stage run, removed in registration order.
using HookHandles = std::vector<py::object>;
void remove_hooks(HookHandles& handles);

// Raises quarn_core.<class_name>(detail) with `cause` as its __cause__.
[[noreturn]] void raise_from(const char* class_name, const py::str& detail, py::error_already_set& cause);

// The next item of an iterator; nullopt once it is exhausted.
std::optional<py::object> next_item(py::handle iterator);

// A batch's entries as a keyword dict (batches are tokenizer output, a mapping that is
// not a dict).
py::dict batch_kwargs(py::handle batch);

// For a pass that drops the model's output: the model's output head
// (get_output_embeddings()) gets a forward pre-hook that ends the call there, so the
// logits are never computed. Nothing changes when the model has no head or when a hook
// already observes the head or a module below it (the pass then needs what it computes).
// The hook comes off with the object.
class OutputHeadStop {
 public:
  explicit OutputHeadStop(py::handle model);
  ~OutputHeadStop();
  OutputHeadStop(const OutputHeadStop&) = delete;
  OutputHeadStop& operator=(const OutputHeadStop&) = delete;

  // model(**kwargs), ended quietly at the head; every other error propagates as it is.
  void call(py::handle model, const py::dict& kwargs) const;

 private:
  py::object handle_;
};

// Registers the hooks that `register_hooks` appends to its handles, then runs every
// batch through the model under inference mode, with use_cache=False, up to the output
// head. A RuntimeError becomes QuarnException with its text. The hooks are removed and
// the display `bar` closed on every exit.
void run_hooked_pass(py::handle model, py::handle batches, py::handle device, py::handle bar,
                     const std::function<void(HookHandles&)>& register_hooks);

// Progress display with a description and an optional total.
py::object progress_bar(py::handle total, py::handle desc);
// Total of a display advanced once per hooked module and batch; none when the loader has no length.
py::object pass_total(size_t per_batch, py::handle loader);

// The library logger with printf-style arguments, so records carry them.
void log_info_args(const char* message_template, py::handle arg);

}  // namespace quarn::pipeline
