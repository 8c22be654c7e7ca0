// ActivationStatsStage: per-input-channel statistics of the inspected layers.
#include "pipeline/stages.h"
#include "pipeline/stage_util.h"

namespace quarn::pipeline {
namespace {

// Chooses the factory by comparing with the two supported members; other values raise
// NotSupportedError. The dict is handed on as it is, so the hooks fill the very object that `run`
// publishes.
py::object make_stat_hook_factory(py::object inp_stats, py::object dim, py::object collect_stat_type) {
  py::object stat_types = mod_attr("CollectStatType");
  if (collect_stat_type.equal(stat_types.attr("MAX"))) {
    return mod_attr("max_input_stat_hook_factory")(inp_stats, dim);
  }
  if (collect_stat_type.equal(stat_types.attr("MEAN"))) {
    return mod_attr("mean_input_stat_hook_factory")(inp_stats, dim);
  }
  raise_py("NotSupportedError", "The statistic type, `" + py::str(collect_stat_type).cast<std::string>() +
                                    "` is not supported.Currently, we support `mean`, and `max`.");
}

py::object run(py::object self, py::object ctx) {
  py::object model = ctx.attr("model");
  py::object loader = ctx.attr("calib_dataloader");
  check(!loader.is_none());
  // A new dict for each run, so figures from an earlier pass do not mix with this one.
  py::dict inp_stats;
  // Called through the attribute, so a subclass can supply its own factory. An unsupported
  // statistic type fails here, before a hook is registered.
  py::object make_hook =
      self.attr("make_stat_hook_factory")(inp_stats, self.attr("dim"), self.attr("collect_stat_type"));

  py::object types = self.attr("inspect_model_types");
  py::object ignored = self.attr("ignore_layer_names");
  // tqdm takes the loader's length as its total, and shows none for a loader without one.
  py::object batches = py::module_::import("tqdm").attr("tqdm")(loader, py::arg("desc") = self.attr("tqdm_desc"));
  // The tqdm object serves as both batch source and display: iterating over it advances the bar,
  // and the pass closes it on exit.
  run_hooked_pass(model, batches, self.attr("device"), batches, [&](HookHandles& handles) {
    for (py::handle item : model.attr("named_modules")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      py::object module = entry[1];
      // Subclasses of the inspected types match too. With a list or set of ignored names, only the
      // full dotted name counts: ignoring "a.b" does not ignore "a.b.c".
      if (!py::isinstance(module, types) || ignored.contains(entry[0])) continue;
      handles.push_back(module.attr("register_forward_hook")(make_hook(entry[0])));
    }
  });
  // Published only after the whole pass succeeded; if it raises, the context keeps its previous
  // statistics.
  ctx.attr("inp_stats") = inp_stats;
  mod_attr("free_device_memory")();
  return py::none();
}

}  // namespace

void define_stats_stage() {
  ClassBuilder("ActivationStatsStage", {mod_attr("Stage")})
      .def_init_flex({{"self"},
                      {"inspect_module_types"},
                      {"ignore_module_names"},
                      {"device", py::str("cuda")},
                      {"dim", py::int_(0)},
                      {"collect_stat_type", mod_attr("CollectStatType").attr("MAX")},
                      {"tqdm_desc", py::str("Collect Activation Statistics")}},
                     [](Bound& a) {
                       // Values are matched by position, and the first two attributes are named
                       // differently from their constructor arguments. `run` reads the attribute
                       // names, so a rename has to cover both places.
                       store_fields(a, {"inspect_model_types", "ignore_layer_names", "device", "dim",
                                        "collect_stat_type", "tqdm_desc"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, accept_everything)
      .def_flex("make_stat_hook_factory", {{"self"}, {"inp_stats"}, {"dim"}, {"collect_stat_type"}},
                [](Bound& a) { return make_stat_hook_factory(a[1], a[2], a[3]); })
      .def_flex("run", {{"self"}, {"ctx"}}, [](Bound& a) { return run(a[0], a[1]); })
      .build();
}

}  // namespace quarn::pipeline
