// QuantizeStage and its two variants: every layer group becomes quantized layers.
#include <string>

#include "pipeline/stages.h"
#include "pipeline/stage_util.h"

namespace quarn::pipeline {
namespace {

// A calibrated layer type quantizes a group against the input statistics of its
// layers; a group that no calibration token reached (an expert no token was routed
// to) has none, which is a property of the data, not a broken precondition.
void require_group_statistics(py::handle layer_type, py::handle names, py::handle inp_stats) {
  // With no statistics on the context at all, or a layer type whose `use_calibration` is false or
  // absent, there is nothing to require, so the check passes at once.
  if (inp_stats.is_none() || !py::bool_(py::getattr(layer_type, "use_calibration", py::bool_(false)))) return;
  std::string listed;
  for (py::handle name : names) {
    // One reached layer is enough for the whole group. The error below is therefore raised only
    // after the loop has gone through all the names, so `listed` is complete by then, for example
    // "a, b" for two unreached layers.
    if (inp_stats.contains(name)) return;
    listed += (listed.empty() ? "" : ", ") + py::str(name).cast<std::string>();
  }
  raise_py("QuarnException", "No calibration token reached the layers " + listed +
                                 ", so their input scale cannot be calibrated. Use a larger or more varied "
                                 "calibration dataset.");
}

py::object run(py::object self, py::object ctx) {
  py::object model = ctx.attr("model");
  // `from_modules` receives nothing but the names and the context, so the group size has to be on
  // the context before the loop starts.
  ctx.attr("quant_group_size") = self.attr("quant_group_size");
  py::object layer_type = self.attr("quant_module_type");
  py::object replace = mod_attr("replace_submodule");
  py::object groups = self.attr("quant_hook").attr("quant_target_groups");
  py::object bar = py::module_::import("tqdm").attr("tqdm")(groups, py::arg("desc") = self.attr("tqdm_desc"));
  for (py::handle group : bar) {
    py::object names = group.attr("target_layer_names");
    // Checked before `from_modules`, so an unreached group fails with its layer names. Groups
    // handled earlier in the loop have already been replaced in the model by then.
    require_group_statistics(layer_type, names, ctx.attr("inp_stats"));
    py::object modules = layer_type.attr("from_modules")(names, ctx);
    py::iterator name_it = py::iter(names), module_it = py::iter(modules);
    // Names and new modules are paired by position, and the loop ends with the shorter of the two,
    // so `from_modules` has to return its modules in the order of the names.
    for (; name_it != py::iterator::sentinel() && module_it != py::iterator::sentinel(); ++name_it, ++module_it) {
      replace(model, *name_it, *module_it);
    }
  }
  mod_attr("free_device_memory")();
  return py::none();
}

}  // namespace

void define_quantize_stages() {
  ParamList params = {{"self"}, {"quant_hook"}, {"quant_module_type"}, {"quant_group_size", py::none()},
                      {"tqdm_desc", py::str("Quantize Model")}};
  ClassBuilder("QuantizeStage", {mod_attr("Stage")})
      .def_init_flex(params,
                     [](Bound& a) {
                       store_fields(a, {"quant_hook", "quant_module_type", "quant_group_size", "tqdm_desc"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, accept_everything)
      .def_flex("run", {{"self"}, {"ctx"}}, [](Bound& a) { return run(a[0], a[1]); })
      .build();

  // Inherits constructor, validation and run unchanged. The base is looked up by name, so
  // QuantizeStage must have been built first.
  ClassBuilder("UncalibratedQuantizeStage", {mod_attr("QuantizeStage")}).build();

  ClassBuilder("CalibratedQuantizeStage", {mod_attr("SequentialStage")})
      .def_init_flex({{"self"},
                      {"quant_hook"},
                      {"inspect_module_types"},
                      {"ignore_module_names"},
                      {"quant_layer_type"},
                      {"quant_group_size", py::none()},
                      {"device", py::str("cuda")},
                      {"collect_stat_type", mod_attr("CollectStatType").attr("MAX")}},
                     [](Bound& a) {
                       py::object stats = mod_attr("ActivationStatsStage")(
                           py::arg("inspect_module_types") = a[2], py::arg("ignore_module_names") = a[3],
                           py::arg("device") = a[6], py::arg("collect_stat_type") = a[7]);
                       py::object quantize = mod_attr("QuantizeStage")(a[1], a[4], a[5]);
                       py::list stages;
                       // The order matters: the first stage writes `ctx.inp_stats`, and the second
                       // reads it both for the group check and through the context given to
                       // `from_modules`.
                       stages.append(stats);
                       stages.append(quantize);
                       // The base constructor is called on the class with `self` passed
                       // explicitly. It stores the list as `stages`, which the inherited
                       // `validate` and `run` walk through.
                       mod_attr("SequentialStage").attr("__init__")(a[0], stages);
                       return py::none();
                     })
      .build();
}

}  // namespace quarn::pipeline
