// CalibrationLoaderStage: fixes the calibration batch size and the data loader.
#include <c10/core/InferenceMode.h>
#include <pybind11/eval.h>
#include <torch/csrc/autograd/python_variable.h>

#include <optional>
#include <vector>

#include "calib/placement.h"
#include "pipeline/stages.h"
#include "pipeline/stage_util.h"

namespace quarn::pipeline {
namespace {

constexpr const char* kNoBatchSize = "No executable batch size found";
constexpr const char* kStackFailure = "stack expects each tensor to be equal size";

py::object data_loader_class() { return py::module_::import("torch.utils.data").attr("DataLoader"); }

bool text_contains(const py::str& text, const char* needle) {
  return text.cast<std::string>().find(needle) != std::string::npos;
}

// The stacking failure becomes DatasetBatchingError, any other run-time error QuarnException.
[[noreturn]] void raise_batching_failure(py::error_already_set& e) {
  py::str text(e.value());
  raise_from(text_contains(text, kStackFailure) ? "DatasetBatchingError" : "QuarnException", text, e);
}

// The first item `data` yields, none when it is empty.
std::optional<py::object> peek(py::handle data) { return next_item(py::iter(data)); }

// The first batch a DataLoader over `data` yields; an empty calibration set is refused.
py::object first_item(py::handle data) {
  try {
    return py::module_::import("builtins").attr("next")(py::iter(data));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopIteration)) throw;
    raise_from("QuarnException",
               py::str("`calib_dataset` is empty: calibration needs at least one sample (a dataset of tokenizer "
                       "outputs, or a DataLoader that yields their batches)."),
               e);
  }
}

// Rows of the model's input embedding table. Custom code may have no such getter (transformers
// raises AttributeError for its base model) or leave it unimplemented: the configuration's
// vocab_size then stands in. None when neither says.
std::optional<int64_t> vocabulary_size(py::handle model) {
  if (py::hasattr(model, "get_input_embeddings")) {
    try {
      py::object embeddings = model.attr("get_input_embeddings")();
      if (!py::hasattr(embeddings, "num_embeddings")) return std::nullopt;
      return embeddings.attr("num_embeddings").cast<int64_t>();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    }
  }
  py::object config = py::getattr(model, "config", py::none());
  py::object vocab = config.is_none() ? py::none() : py::getattr(config, "vocab_size", py::none());
  if (!py::isinstance<py::int_>(vocab) || py::isinstance<py::bool_>(vocab)) return std::nullopt;
  return vocab.cast<int64_t>();
}

// Token ids outside the embedding table would otherwise fail deep inside the model as
// "index out of range in self".
void check_token_ids(py::handle batch, py::handle model) {
  if (!py::hasattr(batch, "get")) return;
  py::object ids = batch.attr("get")("input_ids");
  if (!THPVariable_Check(ids.ptr())) return;
  const std::optional<int64_t> size = vocabulary_size(model);
  if (!size) return;
  at::Tensor t = ids.cast<at::Tensor>();
  if (t.numel() == 0 || !at::isIntegralType(t.scalar_type(), /*includeBool=*/false)) return;
  const int64_t vocab = *size;
  const int64_t high = t.max().item<int64_t>();
  const int64_t low = t.min().item<int64_t>();
  if (high < vocab && low >= 0) return;
  const std::string where = high >= vocab ? std::to_string(high) + ", at or above the model's vocabulary size " +
                                                std::to_string(vocab)
                                          : std::to_string(low) + ", below 0";
  raise_py("QuarnException", "`calib_dataset` holds token id " + where + ": token ids must lie in [0, " +
                                 std::to_string(vocab) +
                                 "). Tokenize the calibration text with the model's own tokenizer.");
}

bool is_positive_int(py::handle value) {
  return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value) && value.cast<py::int_>() > py::int_(0);
}

// A positive integer a DataLoader can take (its sampler slices batches with islice).
void check_batch_size(py::handle batch_size) {
  if (!is_positive_int(batch_size)) {
    raise_py("QuarnException", "`batch_size` must be a positive integer, or None to search for the largest that "
                               "fits; got " + py::repr(batch_size).cast<std::string>() + ".");
  }
  if (batch_size.cast<py::int_>() > py::int_(PY_SSIZE_T_MAX)) {
    raise_py("QuarnException", "`batch_size` " + py::repr(batch_size).cast<std::string>() +
                                   " is larger than a DataLoader takes (at most sys.maxsize, " +
                                   std::to_string(PY_SSIZE_T_MAX) +
                                   "): pass a smaller positive integer, or None to search for the largest that fits.");
  }
}

std::string shape_text(const at::Tensor& t) {
  std::string text;
  for (int64_t d : t.sizes()) text += (text.empty() ? "" : ", ") + std::to_string(d);
  return "[" + text + "]";
}

// What the run needs of a batch, checked on the first one before any weight is read: a
// mapping that moves with to(device), integer token ids, at least one token per sample.
void check_batch_form(py::handle batch) {
  if (!py::hasattr(batch, "to") || !py::hasattr(batch, "get")) {
    if (PyDict_Check(batch.ptr())) {
      raise_py("QuarnException",
               "`calib_dataset` holds plain `dict` samples, which have no `to(device)` to move a batch: wrap each "
               "one as a tokenizer's output, `samples = [transformers.BatchEncoding(d) for d in dicts]`.");
    }
    raise_py("QuarnException", "`calib_dataset` batches are " +
                                   py::str(py::type::handle_of(batch).attr("__name__")).cast<std::string>() +
                                   ": samples must be mappings from the model's input names to tensors that offer "
                                   "`to(device)`, as a tokenizer's `BatchEncoding` does.");
  }
  py::object ids = batch.attr("get")("input_ids");
  if (!THPVariable_Check(ids.ptr())) return;
  const at::Tensor& t = THPVariable_Unpack(ids.ptr());
  if (!at::isIntegralType(t.scalar_type(), /*includeBool=*/false)) {
    raise_py("QuarnException", "`calib_dataset` holds `input_ids` of dtype " +
                                   py::str(ids.attr("dtype")).cast<std::string>() +
                                   ": token ids must be integers (torch.long, as a tokenizer returns them).");
  }
  if (t.numel() == 0) {
    raise_py("QuarnException", "`calib_dataset` holds samples of length 0 (`input_ids` of shape " + shape_text(t) +
                                   " in the first batch): every sample needs at least one token.");
  }
}

// One warning for the samples whose attention_mask masks every token: the model attends to
// nothing there, so they add nothing sensible to the statistics.
void warn_blank_masks(py::handle dataset) {
  if (!py::hasattr(dataset, "__len__") || !py::hasattr(dataset, "__getitem__")) return;
  const size_t count = py::len(dataset);
  std::vector<size_t> blank;
  for (size_t i = 0; i < count; ++i) {
    py::object sample = dataset[py::int_(i)];
    if (!py::hasattr(sample, "get")) return;
    py::object mask = sample.attr("get")("attention_mask");
    if (!THPVariable_Check(mask.ptr())) continue;
    const at::Tensor& m = THPVariable_Unpack(mask.ptr());
    if (m.numel() > 0 && !m.any().item<bool>()) blank.push_back(i);
  }
  if (blank.empty()) return;
  std::string names;
  for (size_t k = 0; k < blank.size() && k < 5; ++k) names += (k ? ", " : "") + std::to_string(blank[k]);
  if (blank.size() > 5) names += ", ...";
  mod_attr("logger").attr("warning")(
      "`calib_dataset`: sample" + std::string(blank.size() == 1 ? " " : "s ") + names + " (" +
      std::to_string(blank.size()) + " of " + std::to_string(count) + ")" + (blank.size() == 1 ? " has" : " have") +
      " an `attention_mask` of all zeros: the model attends to none of those tokens, so they add nothing sensible "
      "to the calibration statistics.");
}

py::object find_batch_size(py::object self, py::object model) {
  py::cpp_function trial([self, model](py::object batch_size) {
    log_info_args("Test Batch Size: %s", batch_size);
    c10::InferenceMode guard;
    py::object batch = self.attr("first_batch")(batch_size);
    check_token_ids(batch, model);
    py::dict kwargs = batch_kwargs(batch.attr("to")(self.attr("device")));
    OutputHeadStop(model).call(model, kwargs);  // the trial's logits would only be dropped
    return batch_size;
  });
  // The search reads the trial's signature, which only a Python function has.
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::object as_function = py::eval("lambda trial: lambda batch_size: trial(batch_size)", scope);
  py::object search = py::module_::import("accelerate.utils")
                          .attr("find_executable_batch_size")(py::arg("starting_batch_size") = 32);
  try {
    return search(as_function(trial))();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    if (text_contains(py::str(e.value()), kNoBatchSize)) return py::int_(1);
    raise_batching_failure(e);
  }
}

py::object run(py::object self, py::object ctx) {
  py::object model = ctx.attr("model");
  py::object dataset = self.attr("calib_dataset");
  py::object batch_size = self.attr("batch_size");
  py::object loader_cls = data_loader_class();
  const bool given_loader = py::isinstance(dataset, loader_cls);
  if (!given_loader && !batch_size.is_none()) check_batch_size(batch_size);
  // Said once, by the first calibrating stage, before the model first runs: every placement decides the same way.
  log_info(calibration_precision(model, self.attr("device")).note);
  if (given_loader) {
    if (!batch_size.is_none()) {
      log_info_args(
          "The given calibration dataset is of type `torch.utils.data.DataLoader`.Ignoring the specified "
          "`batch_size=%d`.",
          batch_size);
    }
    check_token_ids(first_item(dataset), model);
    ctx.attr("calib_dataloader") = dataset;
    return py::none();
  }
  if (batch_size.is_none()) {
    log_info_args("Finding the optimal batch size with offloading set to %s", self.attr("offload"));
    py::object size = self.attr("find_batch_size")(model);
    ctx.attr("calib_dataloader") =
        loader_cls(dataset, py::arg("batch_size") = size, py::arg("pin_memory") = true);
    log_info_args("Finished finding the optimal batch size: batch size: %s", size);
  } else {
    log_info_args("Given batch size: %s", batch_size);
    try {
      check_token_ids(self.attr("first_batch")(batch_size), model);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      raise_batching_failure(e);
    }
    ctx.attr("calib_dataloader") =
        loader_cls(dataset, py::arg("batch_size") = batch_size, py::arg("pin_memory") = true);
  }
  mod_attr("free_device_memory")();
  return py::none();
}

// A DataLoader takes a Dataset, an IterableDataset or a sequence it can index and measure; a
// generator or another iterator is read once and has no length.
void check_dataset_kind(py::handle dataset) {
  py::module_ data = py::module_::import("torch.utils.data");
  for (const char* kind : {"DataLoader", "Dataset", "IterableDataset"}) {
    if (py::isinstance(dataset, data.attr(kind))) return;
  }
  if (py::hasattr(dataset, "__len__") && py::hasattr(dataset, "__getitem__")) return;
  const std::string type = text(py::type::handle_of(dataset).attr("__name__"));
  raise_py("QuarnException",
           "`calib_dataset` is a `" + type + "` (" + repr_text(dataset) + "), which " +
               (py::hasattr(dataset, "__next__") ? "can be read only once and " : "") +
               "has no length: the calibration reads its samples by index, more than once. Pass a list of its "
               "samples, `list(...)` of it, or a torch `Dataset`, `IterableDataset` or `DataLoader`.");
}

// Checks the calibration input before any weight is read: its kind, the batch size, and the
// first batch as the run will read it. An empty set is left to the run, which refuses it.
py::object validate(py::object self) {
  py::object dataset = self.attr("calib_dataset");
  check_dataset_kind(dataset);
  py::object loader_cls = data_loader_class();
  if (py::isinstance(dataset, loader_cls)) {
    if (std::optional<py::object> batch = peek(dataset)) check_batch_form(*batch);
    return py::none();
  }
  py::object batch_size = self.attr("batch_size");
  if (!batch_size.is_none()) check_batch_size(batch_size);
  std::optional<py::object> batch;
  try {
    batch = peek(loader_cls(dataset, py::arg("batch_size") = 1));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    raise_batching_failure(e);
  }
  if (!batch) return py::none();
  check_batch_form(*batch);
  warn_blank_masks(dataset);
  return py::none();
}

}  // namespace

void define_loader_stage() {
  ClassBuilder("CalibrationLoaderStage", {mod_attr("Stage")})
      .def_init_flex({{"self"}, {"calib_dataset"}, {"device"}, {"offload"}, {"batch_size", py::none()}},
                     [](Bound& a) {
                       store_fields(a, {"calib_dataset", "device", "offload", "batch_size"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, [](Bound& a) { return validate(a[0]); })
      .def_flex("first_batch", {{"self"}, {"batch_size"}},
                [](Bound& a) {
                  return first_item(data_loader_class()(a[0].attr("calib_dataset"), py::arg("batch_size") = a[1]));
                })
      .def_flex("find_batch_size", {{"self"}, {"model"}}, [](Bound& a) { return find_batch_size(a[0], a[1]); })
      .def_flex("run", {{"self"}, {"ctx"}}, [](Bound& a) { return run(a[0], a[1]); })
      .build();
}

}  // namespace quarn::pipeline
