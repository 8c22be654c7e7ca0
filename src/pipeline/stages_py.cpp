// The stage protocol, the sequential stage, device placement and module replacement.
#include "pipeline/stages.h"
#include "pipeline/stage_util.h"

namespace quarn::pipeline {
// Has to run before the other definitions, which look up `Stage` or `SequentialStage` by name
// while they build their own classes.
void define_stage_protocol() {
  ClassBuilder("Stage", {py::module_::import("abc").attr("ABC")})
      .abstract_method("validate")
      .abstract_method("run")
      .build();

  ClassBuilder("SequentialStage", {mod_attr("Stage")})
      .def_init_flex({{"self"}, {"stages"}},
                     [](Bound& a) {
                       store_fields(a, {"stages"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}},
                [](Bound& a) {
                  py::object stages = a[0].attr("stages");
                  // Validates in list order; the first stage that raises ends the loop, and the
                  // later ones are not asked.
                  for (py::handle stage : stages) stage.attr("validate")();
                  return py::none();
                })
      .def_flex("run", {{"self"}, {"ctx"}},
                [](Bound& a) {
                  py::object stages = a[0].attr("stages");
                  // All stages get the same context object, which is how a later stage finds what
                  // an earlier one stored on it. An exception stops the sequence and leaves the
                  // changes made so far in place.
                  for (py::handle stage : stages) stage.attr("run")(a[1]);
                  return py::none();
                })
      .build();
}

void define_frame_stages() {
  py::object stage = mod_attr("Stage");

  // Wraps a single stage: validation is passed straight through, while the run happens inside a
  // placement scope built from the model's blocks, the device and the offload flag.
  ClassBuilder("DevicePlacementStage", {stage})
      .def_init_flex({{"self"}, {"wrapped_stage"}, {"model_hook"}, {"device", py::str("cuda")},
                      {"offload", py::bool_(false)}},
                     [](Bound& a) {
                       store_fields(a, {"wrapped_stage", "model_hook", "device", "offload"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, [](Bound& a) { return a[0].attr("wrapped_stage").attr("validate")(); })
      .def_flex("run", {{"self"}, {"ctx"}},
                [](Bound& a) {
                  py::object self = a[0], ctx = a[1];
                  py::object model = ctx.attr("model");
                  // The blocks are looked up at run time, so they reflect replacements made by
                  // stages that ran before this one.
                  py::object blocks = self.attr("model_hook").attr("get_tf_blocks")(model);
                  py::object scope =
                      mod_attr("model_placement")(model, blocks, self.attr("device"), self.attr("offload"));
                  py::object wrapped = self.attr("wrapped_stage");
                  // The wrapped stage must run inside the callback, because the placement holds
                  // only for the length of the scope. Its result becomes the result of this stage.
                  return with_scope(scope, [&] { return wrapped.attr("run")(ctx); });
                })
      .build();

  ClassBuilder("ReplaceModulesStage", {stage})
      .def_init_flex({{"self"}, {"replace_module_map"}},
                     [](Bound& a) {
                       store_fields(a, {"replace_module_map"});
                       return py::none();
                     })
      .def_flex("validate", {{"self"}}, accept_everything)
      .def_flex("run", {{"self"}, {"ctx"}},
                [](Bound& a) {
                  py::object ctx = a[1];
                  py::object model = ctx.attr("model");
                  py::object replace = mod_attr("replace_submodule");
                  py::object items = a[0].attr("replace_module_map").attr("items")();
                  for (py::handle item : items) {
                    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
                    // `from_modules` takes a list of names, so each entry passes a list of one.
                    // Its result goes to `replace` whole, unlike in QuantizeStage, where it is
                    // iterated alongside the names.
                    py::list names;
                    names.append(entry[0]);
                    py::object module = entry[1].attr("from_modules")(names, ctx);
                    replace(model, entry[0], module);
                  }
                  return py::none();
                })
      .build();
}

}  // namespace quarn::pipeline
