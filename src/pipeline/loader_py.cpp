// CalibrationLoaderStage: fixes the calibration batch size and the data loader.
#include <c10/core/InferenceMode.h>
#include <pybind11/eval.h>
#include <torch/csrc/autograd/python_variable.h>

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

// Token ids outside the embedding table would otherwise fail deep inside the model as
// "index out of range in self".
void check_token_ids(py::handle batch, py::handle model) {
  if (!py::hasattr(batch, "get") || !py::hasattr(model, "get_input_embeddings")) return;
  py::object ids = batch.attr("get")("input_ids");
  py::object embeddings = model.attr("get_input_embeddings")();
  if (!THPVariable_Check(ids.ptr()) || !py::hasattr(embeddings, "num_embeddings")) return;
  at::Tensor t = ids.cast<at::Tensor>();
  if (t.numel() == 0 || !at::isIntegralType(t.scalar_type(), /*includeBool=*/false)) return;
  const int64_t vocab = embeddings.attr("num_embeddings").cast<int64_t>();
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
  if (py::isinstance(dataset, loader_cls)) {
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
    if (!is_positive_int(batch_size)) {
      raise_py("QuarnException", "`batch_size` must be a positive integer, or None to search for the largest that "
                                 "fits; got " + py::repr(batch_size).cast<std::string>() + ".");
    }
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

}  // namespace

void define_loader_stage() {
  ClassBuilder("CalibrationLoaderStage", {mod_attr("Stage")})
      .def_init_flex({{"self"}, {"calib_dataset"}, {"device"}, {"offload"}, {"batch_size", py::none()}},
                     [](Bound& a) {
                       store_fields(a, {"calib_dataset", "device", "offload", "batch_size"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, accept_everything)
      .def_flex("first_batch", {{"self"}, {"batch_size"}},
                [](Bound& a) {
                  return first_item(data_loader_class()(a[0].attr("calib_dataset"), py::arg("batch_size") = a[1]));
                })
      .def_flex("find_batch_size", {{"self"}, {"model"}}, [](Bound& a) { return find_batch_size(a[0], a[1]); })
      .def_flex("run", {{"self"}, {"ctx"}}, [](Bound& a) { return run(a[0], a[1]); })
      .build();
}

}  // namespace quarn::pipeline
