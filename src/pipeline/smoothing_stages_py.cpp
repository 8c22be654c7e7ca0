// StaticSmoothingStage (fixed exponent per family) and DynamicSmoothingStage (search).
#include <string>

#include "pipeline/smoothing.h"
#include "pipeline/stages.h"
#include "pipeline/stage_util.h"

namespace quarn::pipeline {
namespace {

constexpr const char* kSmoothingDesc = "Calibrate weights with sampled activation.";

// The casts yield tensors that share storage with the Python ones, which is what lets the in-place
// writes of `smooth_layers` reach the model.
std::vector<at::Tensor> tensors_of(py::handle list) {
  std::vector<at::Tensor> out;
  for (py::handle t : list) out.push_back(t.cast<at::Tensor>());
  return out;
}

// A group whose statistic layer no calibration batch reached (an expert that received
// no token) has nothing to smooth against; it is left as it is.
bool has_statistic(py::handle inp_stats, py::handle group, const std::string& what) {
  py::object name = group.attr("inp_stat_target_layer_name");
  if (inp_stats.contains(name)) return true;
  log_warning("No calibration batch reached `" + py::str(name).cast<std::string>() + "`: " + what +
              " is left unsmoothed.");
  return false;
}

py::object smooth_layers_checked(py::object pre, py::object post, py::object activation_max, double alpha,
                                 double epsilon) {
  std::vector<at::Tensor> pre_t = tensors_of(pre), post_t = tensors_of(post);
  check(!pre_t.empty() && !post_t.empty());
  // This test does not depend on `check`: `pre_t[0]` below would be undefined behaviour on an
  // empty vector.
  if (pre_t.empty() || post_t.empty()) throw py::index_error("smooth_layers: an empty parameter list");
  const at::Tensor& first = pre_t[0];
  const int64_t channels = first.size(0);
  for (const at::Tensor& w : post_t) {
    check(w.dim() == 2);
    if (assertions_enabled() && w.size(1) != channels) {
      // The assertion carries the pair as its single argument: a weight of shape [8, 4] against 6
      // channels gives (torch.Size([8, 4]), 6). The instance is built by hand because
      // PyErr_SetObject would unpack a bare tuple into separate arguments.
      py::object detail = py::make_tuple(py::module_::import("torch").attr("Size")(py::cast(w.sizes().vec())),
                                         py::int_(channels));
      py::object assertion = py::reinterpret_borrow<py::object>(PyExc_AssertionError);
      PyErr_SetObject(assertion.ptr(), assertion(detail).ptr());
      throw py::error_already_set();
    }
    check(w.device() == first.device());
  }
  smooth_layers(pre_t, post_t, activation_max.cast<at::Tensor>(), alpha, epsilon);
  return py::none();
}

// Folds the groups one after another with the hook's fixed exponent, using statistics that an
// earlier stage must have left on the context.
py::object run_static(py::object self, py::object ctx) {
  py::object model = ctx.attr("model");
  py::object inp_stats = ctx.attr("inp_stats");
  check(!inp_stats.is_none());
  py::object hook = self.attr("hook");
  // A hook without an exponent turns the stage into a no-op, though the statistics are still
  // demanded above.
  if (hook.attr("smoothing_alpha").is_none()) return py::none();

  // Built once for all groups. The folds write in place, so the entries stay valid, and a
  // parameter shared by two groups is seen by the second with the first one's changes.
  py::dict params = py::dict(model.attr("named_parameters")());
  for (py::handle group : hook.attr("smoothing_groups")) {
    py::list pre, post;
    // `data` gives a view outside autograd; an in-place copy into a leaf parameter that requires
    // gradients would otherwise raise an error. An unknown name fails here, even for a group that
    // the statistic check would skip.
    for (py::handle name : group.attr("pre_act_param_names")) pre.append(params[name].attr("data"));
    for (py::handle name : group.attr("post_act_param_names")) post.append(params[name].attr("data"));
    if (!has_statistic(inp_stats, group, "its smoothing group")) continue;
    py::object stat = inp_stats[group.attr("inp_stat_target_layer_name")];
    // Going through the attribute lets a Python subclass override the arithmetic. The exponent
    // must be passed by keyword, as the binding reads only three positional arguments, and epsilon
    // keeps its default of 1e-05.
    self.attr("smooth_layers")(pre, post, stat, py::arg("smoothing_alpha") = hook.attr("smoothing_alpha"));
  }
  mod_attr("free_device_memory")();
  return py::none();
}

// Works in two phases linked by `loss_dict`: one calibration pass in which the search hooks record
// their losses, then a loop that hands each group's losses, looked up by module name, to
// `apply_smoothing_scale`.
py::object run_dynamic(py::object self, py::object ctx) {
  py::object model = ctx.attr("model");
  py::object loader = ctx.attr("calib_dataloader");
  check(!loader.is_none());
  py::object inp_stats = ctx.attr("inp_stats");
  check(!inp_stats.is_none());
  py::object hook = self.attr("hook");

  // Groups without a statistic get no search hook and no folding.
  py::list searched;
  // Filtering once up front keeps the display total, the hook registration and the final fold on
  // the same set of groups, and logs the warning once per skipped group.
  for (py::handle item : hook.attr("smoothing_groups_by_module").attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    if (has_statistic(inp_stats, entry[1], "the smoothing group of `" + py::str(entry[0]).cast<std::string>() + "`")) {
      searched.append(entry);
    }
  }

  py::dict loss_dict;
  // The total is groups times batches: 3 searched groups and 10 batches give 30. The hooks get the
  // display as `pbar`, since the pass itself only closes it.
  py::object bar = progress_bar(pass_total(py::len(searched), loader), self.attr("tqdm_desc"));
  py::object make_hook = mod_attr("make_scale_search_hook");
  run_hooked_pass(model, loader, self.attr("device"), bar, [&](HookHandles& handles) {
    for (py::handle item : searched) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      py::object group = entry[1];
      py::object module = model.attr("get_submodule")(entry[0]);
      py::object stat = inp_stats[group.attr("inp_stat_target_layer_name")];
      py::list targets;
      // These are the model's own parameters, not copies, so the hook sees the weights as they are
      // during the pass.
      for (py::handle name : group.attr("post_act_param_names")) targets.append(model.attr("get_parameter")(name));
      py::object search_hook = make_hook(
          py::arg("module_name") = entry[0], py::arg("inp_stat") = stat, py::arg("target_weights") = targets,
          py::arg("loss_dict") = loss_dict, py::arg("pbar") = bar, py::arg("quant_dtype") = self.attr("quant_dtype"),
          py::arg("quant_group_size") = self.attr("quant_group_size"),
          py::arg("quantize_input") = self.attr("quantize_input"),
          py::arg("quant_scheme") = self.attr("quant_scheme"));
      // `with_kwargs` makes torch hand the hook the keyword arguments of the forward call too,
      // which a module called with keywords would otherwise hide from it. Each handle is stored as
      // soon as it exists, so a failure on a later group still removes the earlier hooks.
      handles.push_back(module.attr("register_forward_hook")(search_hook, py::arg("with_kwargs") = true));
    }
  });
  mod_attr("free_device_memory")();

  // Folding starts only after the pass has ended and its hooks are removed, so no group's losses
  // are measured on a model in which another group is already smoothed.
  py::object apply = mod_attr("apply_smoothing_scale");
  for (py::handle item : searched) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    py::object group = entry[1];
    py::object stat = inp_stats[group.attr("inp_stat_target_layer_name")];
    py::list pre, post;
    for (py::handle name : group.attr("pre_act_param_names")) pre.append(model.attr("get_parameter")(name));
    for (py::handle name : group.attr("post_act_param_names")) post.append(model.attr("get_parameter")(name));
    // A module that the pass never reached has no losses; the fold then warns and leaves its group.
    apply(loss_dict.attr("get")(entry[0]), py::arg("inp_stat") = stat, py::arg("pre_act_params") = pre,
          py::arg("post_act_params") = post, py::arg("quant_group_size") = self.attr("quant_group_size"),
          py::arg("module_name") = entry[0]);
  }
  return py::none();
}

}  // namespace

void define_smoothing_stages() {
  py::object stage = mod_attr("Stage");

  ClassBuilder("StaticSmoothingStage", {stage})
      .def_init_flex({{"self"}, {"hook"}, {"tqdm_desc", py::str(kSmoothingDesc)}},
                     [](Bound& a) {
                       store_fields(a, {"hook", "tqdm_desc"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, accept_everything)
      // The exponent and epsilon are keyword-only: a fourth or fifth positional argument is ignored.
      .def("smooth_layers",
           [](py::object self, py::args args, py::kwargs kwargs) {
             Bound a = bind_params({{"pre_act_params"}, {"post_act_params"}, {"activation_max"}}, args, kwargs);
             // Both values are read straight from `kwargs`, outside the bound parameters, so their
             // defaults live here and not in a parameter list.
             double alpha = kwargs.contains("smoothing_alpha") ? kwargs["smoothing_alpha"].cast<double>() : 0.5;
             double epsilon = kwargs.contains("epsilon") ? kwargs["epsilon"].cast<double>() : 1e-05;
             return smooth_layers_checked(a[0], a[1], a[2], alpha, epsilon);
           })
      .def_flex("run", {{"self"}, {"ctx"}}, [](Bound& a) { return run_static(a[0], a[1]); })
      .build();

  ClassBuilder("DynamicSmoothingStage", {stage})
      .def_init_flex({{"self"},
                      {"hook"},
                      {"quant_layer_type"},
                      {"quant_group_size", py::none()},
                      {"device", py::str("cuda")},
                      {"tqdm_desc", py::str(kSmoothingDesc)}},
                     [](Bound& a) {
                       // The layer type itself is not kept. Its data type, input quantization flag
                       // and scheme are copied now, so changing them on the class later does not
                       // affect this stage. `store_fields` does not fit, because it stores the
                       // arguments one to one in their order.
                       py::object self = a[0], layer_type = a[2];
                       self.attr("hook") = a[1];
                       self.attr("device") = a[4];
                       self.attr("quant_dtype") = layer_type.attr("quant_dtype");
                       self.attr("quant_group_size") = a[3];
                       self.attr("tqdm_desc") = a[5];
                       self.attr("quantize_input") = layer_type.attr("use_act_quantization");
                       self.attr("quant_scheme") = layer_type.attr("quant_scheme");
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, accept_everything)
      .def_flex("run", {{"self"}, {"ctx"}}, [](Bound& a) { return run_dynamic(a[0], a[1]); })
      .build();
}

}  // namespace quarn::pipeline
