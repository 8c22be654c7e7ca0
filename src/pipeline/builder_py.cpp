// PipelineBuilder: the run's options become one ordered SequentialStage.
#include "pipeline/stages.h"
#include "pipeline/stage_util.h"
#include "quant/packing.h"

namespace quarn::pipeline {
namespace {

py::object scheme(const char* member) { return mod_attr("SmoothingScheme").attr(member); }

// The indices into a follow the parameter list in define_builder, so a parameter inserted there
// shifts them: a[3] is calib_dataset and a[5] is device. The layer type and the smoothing scheme
// are worked out once, here; assigning method, dynamic or pedantic_level on the object later does
// not recompute them.
py::object init(Bound& a) {
  py::object self = a[0];
  self.attr("method") = a[1];
  self.attr("model_hook_factory") = a[2];
  self.attr("device") = a[5];
  self.attr("calib_dataset") = a[3];
  self.attr("batch_size") = a[4];
  self.attr("offload") = a[6];
  self.attr("dynamic") = a[7];
  self.attr("pedantic_level") = a[8];
  // Only AWQ gets a group size; with INT8 or FP8 the attribute is None, and the stages built below
  // receive that None.
  self.attr("quant_group_size") =
      a[1].equal(mod_attr("QuantMethod").attr("AWQ")) ? py::object(py::int_(kUint4GroupSize)) : py::object(py::none());
  // The factory is asked first, then the layer-type selection rejects every refused
  // combination, so the smoothing selection never fails here.
  self.attr("model_hook") = a[2].attr("create_model_hook")();
  self.attr("quant_layer_type") = mod_attr("get_quant_layer_type")(a[1], a[7], a[8]);
  self.attr("smoothing_scheme") = mod_attr("get_smoothing_scheme")(a[1], a[7], a[8]);
  return py::none();
}

// Either kind of smoothing needs activation statistics, whatever the layer type says. Without
// smoothing the layer type's own use_calibration decides, so NO_SMOOTHING with a layer type that
// does not calibrate gives a pipeline without a loader stage.
py::object needs_calibration(py::object self) {
  py::object smoothing = self.attr("smoothing_scheme");
  if (smoothing.equal(scheme("STATIC")) || smoothing.equal(scheme("DYNAMIC"))) return py::bool_(true);
  return self.attr("quant_layer_type").attr("use_calibration");
}

// Model hook, device and offload setting come from the builder, so every stage wrapped here shares
// one placement policy. The module replacement stages are appended without it.
py::object wrap(py::object self, py::object stage) {
  return mod_attr("DevicePlacementStage")(stage, self.attr("model_hook"), self.attr("device"), self.attr("offload"));
}

// Returns an empty list for NO_SMOOTHING, otherwise four stages in a fixed order: replace modules,
// collect statistics, smooth, replace modules again. Statistics must come before the smoothing
// stage that follows them. The smoothing hooks are created from the factory while this list is
// built, not when the stages run.
py::object smoothing_stages(py::object self) {
  py::object smoothing = self.attr("smoothing_scheme");
  py::list stages;
  if (smoothing.equal(scheme("NO_SMOOTHING"))) return stages;
  const bool is_static = smoothing.equal(scheme("STATIC"));
  // After this check the else branch below can only mean DYNAMIC; without it, an unknown scheme
  // would be treated as dynamic.
  if (!is_static && !smoothing.equal(scheme("DYNAMIC"))) raise_py("NotSupportedError", py::none());

  py::object model_hook = self.attr("model_hook");
  py::object factory = self.attr("model_hook_factory");
  py::object device = self.attr("device");
  py::object replace = mod_attr("ReplaceModulesStage");
  py::object stats_cls = mod_attr("ActivationStatsStage");
  stages.append(replace(model_hook.attr("pre_smoothing_replace_module_map")));
  if (is_static) {
    stages.append(wrap(self, stats_cls(model_hook.attr("inspect_module_types"), model_hook.attr("ignore_module_names"),
                                       py::arg("device") = device)));
    stages.append(wrap(self, mod_attr("StaticSmoothingStage")(factory.attr("create_static_smoothing_hook")())));
  } else {
    // Unlike the static branch, which leaves the statistic type to the stage's default, dynamic
    // smoothing asks for MEAN explicitly.
    stages.append(wrap(self, stats_cls(model_hook.attr("inspect_module_types"), model_hook.attr("ignore_module_names"),
                                       py::arg("device") = device,
                                       py::arg("collect_stat_type") = mod_attr("CollectStatType").attr("MEAN"))));
    stages.append(wrap(self, mod_attr("DynamicSmoothingStage")(factory.attr("create_dynamic_smoothing_hook")(),
                                                               self.attr("quant_layer_type"),
                                                               py::arg("quant_group_size") = self.attr("quant_group_size"),
                                                               py::arg("device") = device)));
  }
  stages.append(replace(model_hook.attr("post_smoothing_replace_module_map")));
  return stages;
}

// The layer type picks both the quantization hook and the stage class. The two classes name the
// layer type differently, quant_layer_type with calibration and quant_module_type without, so the
// keyword arguments cannot be merged into one call.
py::object quantization_stage(py::object self) {
  py::object layer_type = self.attr("quant_layer_type");
  py::object model_hook = self.attr("model_hook");
  py::object quant_hook = self.attr("model_hook_factory").attr("create_quant_hook")(layer_type);
  py::object stage;
  if (py::bool_(layer_type.attr("use_calibration"))) {
    stage = mod_attr("CalibratedQuantizeStage")(
        quant_hook, py::arg("inspect_module_types") = model_hook.attr("inspect_module_types"),
        py::arg("ignore_module_names") = model_hook.attr("ignore_module_names"),
        py::arg("quant_layer_type") = layer_type, py::arg("quant_group_size") = self.attr("quant_group_size"),
        py::arg("device") = self.attr("device"));
  } else {
    stage = mod_attr("UncalibratedQuantizeStage")(quant_hook, py::arg("quant_module_type") = layer_type,
                                                  py::arg("quant_group_size") = self.attr("quant_group_size"));
  }
  return wrap(self, stage);
}

// The parts are reached as Python attributes of self, so a subclass that overrides one of them
// changes the result. Dynamic smoothing gives six stages: the loader, four for smoothing and one
// for quantization. No smoothing and no calibration gives the quantization stage alone.
py::object build(py::object self) {
  py::list stages;
  // The loader stage goes first because it sets calib_dataloader on the context, which the
  // calibrating stages after it read.
  if (py::bool_(self.attr("needs_calibration"))) {
    stages.append(wrap(self, mod_attr("CalibrationLoaderStage")(
                                 py::arg("calib_dataset") = self.attr("calib_dataset"),
                                 py::arg("batch_size") = self.attr("batch_size"),
                                 py::arg("offload") = self.attr("offload"), py::arg("device") = self.attr("device"))));
  }
  // Appended one by one to keep the sequence flat; an empty list adds nothing.
  for (py::handle stage : self.attr("build_smoothing_stages")()) stages.append(stage);
  stages.append(self.attr("build_quantization_stage")());
  return mod_attr("SequentialStage")(stages);
}

}  // namespace

// Binds the functions above as a Python class derived directly from object. The order of the
// constructor's parameters fixes the indices that init reads.
void define_builder() {
  ClassBuilder("PipelineBuilder", {py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))})
      .def_init_flex({{"self"},
                      {"method"},
                      {"model_hook_factory"},
                      {"calib_dataset"},
                      {"batch_size", py::none()},
                      {"device", py::str("cuda")},
                      {"offload", py::bool_(true)},
                      {"dynamic", py::none()},
                      {"pedantic_level", py::int_(1)}},
                     init)
      .def_property("needs_calibration", [](py::object self) { return needs_calibration(self); })
      .def_flex("wrap_with_placement", {{"self"}, {"stage"}}, [](Bound& a) { return wrap(a[0], a[1]); })
      .def_flex("build_smoothing_stages", {{"self"}}, [](Bound& a) { return smoothing_stages(a[0]); })
      .def_flex("build_quantization_stage", {{"self"}}, [](Bound& a) { return quantization_stage(a[0]); })
      .def_flex("build", {{"self"}}, [](Bound& a) { return build(a[0]); })
      .build();
}

}  // namespace quarn::pipeline
