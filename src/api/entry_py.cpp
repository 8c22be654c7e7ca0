// The public entry: architecture registry, saved quantization configuration, quantize.
#include <c10/core/InferenceMode.h>

#include "adapters/architectures.h"
#include "api/api_py.h"
#include "core/model_config.h"
#include "quant/packing.h"

namespace quarn::api {
namespace {

using namespace pybind11::literals;

// The text a caller sees in place of torch's own out-of-memory message; run_pipeline raises it as
// InsufficientMemoryError.
constexpr const char* kOutOfMemoryDetail =
    "The process cannot run on the current device due to insufficient memory. Refer to the FAQ in README.md for "
    "handling out-of-memory errors.";

// ---------------------------------------------------------------- saved configuration

py::dict fp8_config(const char* activation_scheme) {
  // Both FP8 variants share this layout and differ in the activation scheme alone, so a key added
  // here reaches the two of them.
  py::dict c;
  c["quant_method"] = "fp8";
  c["activation_scheme"] = activation_scheme;
  return c;
}

// Takes method, dynamic and pedantic_level in the order of the registration below, and returns the
// entries that run_quantize merges into the model's config before saving. The layer type is asked
// for again here rather than handed over by the pipeline, so the arguments must be the ones the
// pipeline was built with, or the saved configuration would describe other layers.
py::object build_config_updates(Bound& a) {
  py::object method = a[0];
  py::object layer_type = mod_attr("get_quant_layer_type")(method, a[1], a[2]);
  py::object quant_method = mod_attr("QuantMethod");
  py::dict updates;
  if (method.equal(quant_method.attr("FP8"))) {
    // The layer class selected decides the scheme, not the caller's `dynamic` value, which may be
    // None. The test is for identity, so a subclass of the per-channel layer would fall to the
    // static branch.
    if (layer_type.is(mod_attr("Fp8PerChannelQuantLayer"))) {
      updates["quantization_config"] = fp8_config("dynamic");
    } else {
      // This flag sits at the top level of the model's config, beside quantization_config and not
      // inside it, and is set for the static scheme only.
      updates["use_fp8_e4m3"] = true;
      updates["quantization_config"] = fp8_config("static");
    }
  } else if (method.equal(quant_method.attr("INT8"))) {
    py::dict c;
    c["quant_method"] = "int8";
    updates["quantization_config"] = c;
  } else if (method.equal(quant_method.attr("AWQ"))) {
    py::dict c;
    c["bits"] = 4;
    // Taken from the constant rather than written as a number, so that the saved group size
    // follows any change to it.
    c["group_size"] = kUint4GroupSize;
    c["modules_to_not_convert"] = py::none();
    c["quant_method"] = "awq";
    c["version"] = "gemm";
    c["zero_point"] = true;
    updates["quantization_config"] = c;
  } else {
    check(false);  // the layer-type selection accepts only the three methods
  }
  updates["quarn_version"] = mod_attr("get_installed_version")();
  return updates;
}

// ---------------------------------------------------------------- architecture registry

py::object get_model_architecture(Bound& a) {
  // Only the first architecture counts: ["A", "B"] gives "A". A missing field, None and an empty
  // list raise different Python errors, and all of them end as ModelConfigError. The lookup
  // happens when the accessor is converted to the returned object, which is still inside the try.
  try {
    return a[0].attr("architectures")[py::int_(0)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_from("ModelConfigError",
               py::str("Invalid `architecures` field in 'config.json' in your checkpoint directory.This field should "
                       "be exists, and contain one(or more) valid architecture(s)."),
               e);
  }
}

// Two steps from config to adapter: the architecture's name, then the class registered under it,
// which is called with the same config.
py::object create_model_hook_factory(Bound& a) {
  py::object name = mod_attr("get_model_architecture")(a[0]);
  py::object factory_type;
  try {
    factory_type = mod_attr("ARCHITECTURE_ADAPTERS")[name];
  } catch (py::error_already_set& e) {
    // Only a name absent from the registry means "not supported". The text of a KeyError is the
    // key's repr, so an unknown Foo reads "Foo is not supported. 'Foo'".
    if (!e.matches(PyExc_KeyError)) throw;
    raise_from("NotSupportedError",
               py::str(py::str(name).cast<std::string>() + " is not supported. " +
                       py::str(e.value()).cast<std::string>()),
               e);
  }
  // Outside the lookup's handling: a family constructor's own error reaches the caller as is.
  return factory_type(a[0]);
}

// ---------------------------------------------------------------- quantize

bool is_load_cls_type(py::handle name) {
  // Compared with Python's ==, so a value that equals a member is accepted as well as the member
  // itself.
  for (py::handle member : mod_attr("ModelLoadClsType")) {
    if (member.equal(name)) return true;
  }
  return false;
}

// The class whose from_pretrained loads the model.
py::object resolve_loader_class(py::handle architecture, py::handle trust_remote_code, py::handle load_cls_type) {
  // With trust_remote_code the class comes from load_cls_type, and the architecture serves only
  // for the warning; without it, load_cls_type is not looked at and the architecture names the
  // class. In run_quantize that name has already been found in the registry by
  // create_model_hook_factory.
  py::module_ transformers = py::module_::import("transformers");
  if (py_truth(trust_remote_code)) {
    if (load_cls_type.is_none()) {
      raise_py("NotSupportedError",
               "If the `trust_remote_code` option is True, the `model_load_cls_type` option should be specified. "
               "Supproted `model_load_cls_type`: " +
                   load_cls_type_values());
    }
    // Caller text must not pick an arbitrary attribute of transformers to call.
    if (!is_load_cls_type(load_cls_type)) {
      raise_py("NotSupportedError", "`" + py::str(load_cls_type).cast<std::string>() +
                                        "` is not a supported `model_load_cls_type`. Supported "
                                        "`model_load_cls_type`: " +
                                        load_cls_type_values());
    }
    py::str cls_name(load_cls_type);  // a member's text is its value
    if (py::hasattr(transformers, architecture)) {
      mod_attr("logger").attr("warning")(
          "`transformers(%s)` supports `%s`.But the `trust_remote_code` option is True, try to load model using "
          "`transformers.%s`.",
          transformers.attr("__version__"), architecture, cls_name);
    }
    return transformers.attr(cls_name);
  }
  try {
    return transformers.attr(architecture);
  } catch (py::error_already_set& e) {
    // Any other error, such as a failed import inside transformers while it resolves the name,
    // passes through unchanged.
    if (!e.matches(PyExc_AttributeError)) throw;
    raise_from("NotSupportedError",
               py::str("`transformers(" + py::str(transformers.attr("__version__")).cast<std::string>() +
                       ")` doesn't support `" + py::str(architecture).cast<std::string>() +
                       "`. If the model directory contains the customized modeling code, the `trust_remote_code` "
                       "options should be True and the `model_load_cls_type` option should be "
                       "specified.Supported `model_laod_cls_type: " +
                       load_cls_type_values()),
               e);
  }
}

// Asks for the loading info along with the model, since checked_load needs the pair to tell which
// weights the checkpoint did not fill.
py::object load_model(py::handle loader, py::handle model_name_or_path, py::handle config, py::handle cache_dir,
                      py::handle trust_remote_code) {
  const std::string loader_name = py::str(loader.attr("__name__")).cast<std::string>();
  py::object loaded;
  try {
    py::object from_pretrained = loader.attr("from_pretrained");
    // Host memory, in the checkpoint's own element type: placement is the pipeline's job.
    loaded = from_pretrained(model_name_or_path, "config"_a = config, "dtype"_a = config_dtype(config),
                             "cache_dir"_a = cache_dir, "trust_remote_code"_a = trust_remote_code,
                             "output_loading_info"_a = true);
  } catch (py::error_already_set& e) {
    const std::string reason = loader_text(e);
    raise_from("QuarnException",
               py::str("Error raised while loading model using " + loader_name + ".from_pretrained()`.\n\n" +
                       reason + "."),
               e);
  }
  // Outside the try, so that a refusal by checked_load reaches the caller in its own words, not
  // wrapped as a loader failure.
  return checked_load(loaded, model_name_or_path);
}

void run_pipeline(py::handle pipeline, py::handle ctx) {
  try {
    pipeline.attr("run")("ctx"_a = ctx);
  } catch (py::error_already_set& e) {
    // Must come before the general case: torch's OutOfMemoryError is itself an Exception and would
    // otherwise be reported as a plain QuarnException.
    if (e.matches(py::module_::import("torch").attr("OutOfMemoryError"))) {
      raise_from("InsufficientMemoryError", py::str(kOutOfMemoryDetail), e);
    }
    if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt, SystemExit pass through
    raise_from("QuarnException", py::str(e.value()), e);
  }
}

// Positions in the bound arguments. The order must match the parameter list given for `quantize`
// in register_quantize_entry: kDryRun is 7, and "dry_run" is the entry at index 7 there. A
// parameter inserted in one place only would shift every later argument.
enum QuantizeArg {
  kModelNameOrPath,
  kMethod,
  kSaveDir,
  kCalibDataset,
  kBatchSize,
  kTrustRemoteCode,
  kCacheDir,
  kDryRun,
  kOffload,
  kDevice,
  kMaxShardSize,
  kDynamic,
  kPedanticLevel,
  kModelLoadClsType,
};

// Runs cheap checks first, then the load, the calibration and the save. It returns None for a dry
// run and a full run alike; the result of a full run is what is written to save_dir.
py::object run_quantize(Bound& a, const InterruptScope& interrupts) {
  // Replaced in place, so that the config loader, the checks and the weight loader below all get
  // the same expanded path.
  a[kCacheDir] = expand_user_path(a[kCacheDir]);
  // Everything that can be judged without weights comes first.
  py::object config = mod_attr("load_model_config")(a[kModelNameOrPath], a[kSaveDir], "cache_dir"_a = a[kCacheDir],
                                                    "trust_remote_code"_a = a[kTrustRemoteCode]);
  check_not_quantized(a[kModelNameOrPath], config);
  py::object factory = mod_attr("create_model_hook_factory")(config);
  py::object builder = mod_attr("PipelineBuilder")(a[kMethod], factory, a[kCalibDataset], a[kBatchSize], a[kDevice],
                                                   a[kOffload], a[kDynamic], a[kPedanticLevel]);
  // Building and validating need only the config and the arguments, so a bad combination fails
  // before any weights are read.
  py::object pipeline = builder.attr("build")();
  pipeline.attr("validate")();
  py::object architecture = mod_attr("get_model_architecture")(config);
  py::object loader = resolve_loader_class(architecture, a[kTrustRemoteCode], a[kModelLoadClsType]);
  check_save_dir(a[kModelNameOrPath], a[kSaveDir], a[kCacheDir]);
  // Held by scope until this function returns or throws, and so across the load, the calibration
  // and the save.
  SaveDirLock save_dir_lock(a[kSaveDir], py_truth(a[kDryRun]));
  // Use this value from here on, not a[kMaxShardSize]: integers of other types, such as numpy's,
  // have become Python ints, while text such as "10GB" comes back as it was.
  py::object max_shard_size = check_run_options(a[kMaxShardSize], a[kDevice], a[kDryRun]);
  const PreloadChecks prechecked = check_before_loading(
      a[kModelNameOrPath], config, factory, loader,
      {a[kMethod], a[kDynamic], a[kPedanticLevel], a[kTrustRemoteCode], a[kCacheDir], a[kSaveDir]});
  check_save_files(a[kSaveDir], prechecked.tokenizer);
  // After the lock: what a killed run left beside save_dir is gone by now.
  prechecked.check_room(max_shard_size);
  // A dry run has passed every check above by now, and stops before the weights load.
  if (py_truth(a[kDryRun])) return py::none();

  // Entered before the load, so the model's tensors are created under it too. Declared after the
  // lock, it is left before the lock is released.
  c10::InferenceMode inference_mode;  // left on every way out, saving included
  py::object model = load_model(loader, a[kModelNameOrPath], config, a[kCacheDir], a[kTrustRemoteCode]);
  interrupts.surface();  // a Ctrl-C or SIGTERM the load swallowed stops the run before calibration
  prechecked.check_loaded(model, max_shard_size);
  interrupts.surface();
  // Nothing is taken back from the run: the model saved below is the same object handed to the
  // context, so the pipeline has to make its changes in that object.
  py::object ctx = mod_attr("QuantizationContext")("model"_a = model);
  run_pipeline(pipeline, ctx);
  interrupts.surface();  // and before the save

  // Built only once calibration has succeeded, and merged before save_checkpoint so that the saved
  // config carries it.
  py::object updates = mod_attr("build_config_updates")(a[kMethod], a[kDynamic], a[kPedanticLevel]);
  model.attr("config").attr("update")(updates);
  save_checkpoint(model, prechecked.tokenizer, a[kSaveDir], max_shard_size);
  return py::none();
}

// The scope is created outside run_quantize and outlives it, so the same object can be polled
// between the stages and then judge the outcome.
py::object quantize(Bound& a) {
  InterruptScope interrupts;
  // Its clean-ups (the lock, inference mode) have run when run looks at what it raised.
  return interrupts.run([&] { return run_quantize(a, interrupts); });
}

}  // namespace

// Publishes the functions as module attributes, which the code above fetches by name when called.
// The adapter classes are looked up here, at registration, so they must be on the module before
// this runs.
void register_quantize_entry(py::module_& m) {
  m.attr("build_config_updates") = flex_function(
      "build_config_updates", {{"method"}, {"dynamic", py::none()}, {"pedantic_level", py::int_(1)}},
      build_config_updates);
  py::dict adapters;
  for (const ArchitectureAdapter& row : kArchitectureAdapters) adapters[row.architecture] = mod_attr(row.factory_class);
  m.attr("ARCHITECTURE_ADAPTERS") = adapters;
  m.attr("get_model_architecture") = flex_function("get_model_architecture", {{"model_config"}}, get_model_architecture);
  m.attr("create_model_hook_factory") =
      flex_function("create_model_hook_factory", {{"model_config"}}, create_model_hook_factory);
  // The first four parameters have no default and are therefore required; check_quantize_call
  // names those a call lacks. It may also change the bound arguments, turning a bytes model path
  // into text.
  m.attr("quantize") = flex_function("quantize",
                                     {{"model_name_or_path"},
                                      {"method"},
                                      {"save_dir"},
                                      {"calib_dataset"},
                                      {"batch_size", py::none()},
                                      {"trust_remote_code", py::bool_(false)},
                                      {"cache_dir", py::none()},
                                      {"dry_run", py::bool_(false)},
                                      {"offload", py::bool_(true)},
                                      {"device", py::str("cuda")},
                                      {"max_shard_size", py::str("10GB")},
                                      {"dynamic", py::none()},
                                      {"pedantic_level", py::int_(1)},
                                      {"model_load_cls_type", py::none()}},
                                     quantize, check_quantize_call);
}

}  // namespace quarn::api
