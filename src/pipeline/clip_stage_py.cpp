// WeightClipStage: searches a clip ratio per target layer and clamps its weight.
#include "calib/search.h"
#include "pipeline/stages.h"
#include "pipeline/stage_util.h"
#include "quant/convert_py.h"

namespace quarn::pipeline {
namespace {

// The key with the smallest summed loss; the first one wins a tie (larger ratio).
py::object best_ratio(py::handle losses) {
  // Two parallel lists in the dictionary's insertion order, so an index into values also finds its
  // key. Losses of 0.30, 0.20 and 0.20 for the ratios 1.0, 0.95 and 0.9 select index 1, the ratio
  // 0.95.
  std::vector<py::object> keys;
  std::vector<double> values;
  for (py::handle item : losses.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    keys.push_back(entry[0]);
    values.push_back(entry[1].cast<double>());
  }
  // The constructor's settings give 0.5 * 20 = 10, so the condition in the message arises only
  // after n_grid or max_shrink is changed.
  if (keys.empty()) throw py::value_error("WeightClipStage: no clip ratio was scored (max_shrink * n_grid < 1)");
  return keys[select_lowest_loss(values)];
}

// Works in two phases: one hooked pass over the calibration data fills loss_dict for every target
// layer, then a second loop clips the weights. Clipping waits for the pass to end, so all losses
// are measured on weights this stage has not yet changed.
py::object run(py::object self, py::object ctx) {
  py::object model = ctx.attr("model");
  py::object loader = ctx.attr("calib_dataloader");
  check(!loader.is_none());
  py::object hook = self.attr("hook");
  py::dict loss_dict;
  py::object bar = progress_bar(pass_total(py::len(hook.attr("clip_target_layer_names")), loader),
                                self.attr("tqdm_desc"));
  py::object make_hook = mod_attr("make_clip_search_hook");
  run_hooked_pass(model, loader, self.attr("device"), bar, [&](HookHandles& handles) {
    for (py::handle name : hook.attr("clip_target_layer_names")) {
      py::object module = model.attr("get_submodule")(name);
      // All hooks share one loss_dict and one progress bar; module_name tells the layers apart,
      // and the second loop looks the losses up under the same name.
      py::object search_hook =
          make_hook(py::arg("module_name") = name, py::arg("loss_dict") = loss_dict, py::arg("pbar") = bar,
                    py::arg("n_grid") = self.attr("n_grid"),
                    py::arg("quant_scheme") = mod_attr("QuantScheme").attr("PER_CHANNEL"),
                    py::arg("quant_dtype") = self.attr("quant_dtype"),
                    py::arg("quant_group_size") = self.attr("quant_group_size"),
                    py::arg("max_shrink") = self.attr("max_shrink"));
      // With with_kwargs set, PyTorch calls the hook with module, args, kwargs and output, so the
      // hook must accept four arguments. The returned handle is kept because it is what removes
      // the hook.
      handles.push_back(module.attr("register_forward_hook")(search_hook, py::arg("with_kwargs") = true));
    }
  });
  mod_attr("free_device_memory")();

  py::object apply = mod_attr("apply_weight_clip");
  py::object group_size = self.attr("quant_group_size");
  // The same group size in two forms: an optional integer for the C++ bound, the Python object for
  // apply_weight_clip.
  const std::optional<int64_t> g = optional_int_arg(group_size);
  for (py::handle name : hook.attr("clip_target_layer_names")) {
    py::object ratio = best_ratio(loss_dict[name]);
    py::object weight = model.attr("get_submodule")(name).attr("weight");
    // The bound is computed from the weight as it stands before the next call clamps it.
    at::Tensor clip_val = weight_clip_bound(weight.cast<at::Tensor>(), ratio.cast<double>(), g);
    apply(py::arg("clip_val") = clip_val, py::arg("target_param") = weight, py::arg("quant_group_size") = group_size);
  }
  return py::none();
}

}  // namespace

void define_clip_stage() {
  ClassBuilder("WeightClipStage", {mod_attr("Stage")})
      .def_init_flex({{"self"},
                      {"hook"},
                      {"quant_dtype"},
                      {"quant_group_size"},
                      {"device", py::str("cuda")},
                      {"tqdm_desc", py::str("Clip weights with sampled activation.")}},
                     [](Bound& a) {
                       py::object self = a[0];
                       self.attr("hook") = a[1];
                       self.attr("device") = a[4];
                       self.attr("quant_dtype") = a[2];
                       self.attr("quant_group_size") = a[3];
                       self.attr("tqdm_desc") = a[5];
                       // These two are not constructor parameters. The run reads them from self,
                       // so values assigned after construction take effect.
                       self.attr("n_grid") = py::int_(20);
                       self.attr("max_shrink") = py::float_(0.5);
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, accept_everything)
      .def_flex("run", {{"self"}, {"ctx"}}, [](Bound& a) { return run(a[0], a[1]); })
      .build();
}

}  // namespace quarn::pipeline
