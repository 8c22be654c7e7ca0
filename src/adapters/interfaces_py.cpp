// The abstract adapter interfaces through which the pipeline learns a model's structure.
#include "adapters/family.h"
#include "core/registry.h"

namespace quarn {
namespace {

// Abstract members accept anything and return None, so a subclass may still call them
// through super(); abc marks them through the partial (builtins take no attributes).
py::object abstract_stub() {
  // Each call makes a new function and partial, so the abstract mark set on one member is not
  // shared with another.
  auto body = py::cpp_function([](py::args, py::kwargs) { return py::none(); });
  py::object partial = py::module_::import("functools").attr("partial")(body);
  return py::module_::import("abc").attr("abstractmethod")(partial);
}

py::object abstract_method() { return abstract_stub(); }
// A property reports itself abstract when its getter is, so the mark on the stub is enough for abc
// to count the property too.
py::object abstract_property() { return py::module_::import("builtins").attr("property")(abstract_stub()); }

// Gives a hook class the constructor that stores its block count and prefix unchanged, and returns
// the same builder so that the caller can go on chaining.
ClassBuilder& store_block_values(ClassBuilder& builder) {
  return builder.def_init_flex({{"self"}, {"num_tf_blocks"}, {"tf_block_prefix"}}, [](Bound& a) {
    a[0].attr("num_tf_blocks") = a[1];
    a[0].attr("tf_block_prefix") = a[2];
    return py::none();
  });
}

// A new dict for every read, so a caller that adds entries does not change what the next read
// gives. The two properties using it are not abstract: a hook that swaps no modules can leave them
// out.
py::object empty_map(py::object) { return py::dict(); }

}  // namespace

// With ABC as base, Python refuses to create an instance of a subclass until it has overridden
// every abstract member.
void bind_adapter_interfaces() {
  py::object abc = py::module_::import("abc").attr("ABC");

  // The builder is a named variable because store_block_values takes a non-const reference, which
  // a temporary cannot bind to.
  ClassBuilder model_hook("ModelHook", {abc});
  store_block_values(model_hook)
      .attr("get_tf_blocks", abstract_method())
      .def_property("pre_smoothing_replace_module_map", empty_map)
      .def_property("post_smoothing_replace_module_map", empty_map)
      .attr("inspect_module_types", abstract_property())
      .attr("ignore_module_names", abstract_property())
      .build();

  ClassBuilder quant_hook("QuantHook", {abc});
  store_block_values(quant_hook).attr("quant_target_groups", abstract_property()).build();

  ClassBuilder static_hook("StaticSmoothingHook", {abc});
  store_block_values(static_hook)
      .attr("smoothing_alpha", abstract_property())
      .attr("smoothing_groups", abstract_property())
      .build();

  ClassBuilder dynamic_hook("DynamicSmoothingHook", {abc});
  store_block_values(dynamic_hook)
      .attr("smoothing_groups_by_module", abstract_property())
      .attr("clip_target_layer_names", abstract_property())
      .build();

  // The create_ members are left to each family, while create_quant_hook is concrete and chooses
  // between two of them. It calls them through the Python object, so a subclass's overrides are
  // the ones that run.
  ClassBuilder("ModelHookFactory", {abc})
      .def_init_flex({{"self"}, {"model_config"}},
                     [](Bound& a) {
                       a[0].attr("model_config") = a[1];
                       return py::none();
                     })
      .attr("create_model_hook", abstract_method())
      .attr("create_per_tensor_quant_hook", abstract_method())
      .attr("create_per_channel_quant_hook", abstract_method())
      .attr("create_static_smoothing_hook", abstract_method())
      .attr("create_dynamic_smoothing_hook", abstract_method())
      .def_flex("create_quant_hook", {{"self"}, {"quant_layer_type"}},
                [](Bound& a) -> py::object {
                  py::object self = a[0], layer_type = a[1];
                  py::object schemes = mod_attr("QuantScheme");
                  // Equality, so a plain "per_group" text picks the same hook as the member.
                  py::object scheme = layer_type.attr("quant_scheme");
                  // Per-group and per-channel quantization share one hook.
                  if (scheme.equal(schemes.attr("PER_CHANNEL")) || scheme.equal(schemes.attr("PER_GROUP"))) {
                    return self.attr("create_per_channel_quant_hook")();
                  }
                  scheme = layer_type.attr("quant_scheme");
                  if (scheme.equal(schemes.attr("PER_TENSOR"))) {
                    return self.attr("create_per_tensor_quant_hook")();
                  }
                  // Reached by a scheme equal to none of the three members compared above.
                  raise_py("NotSupportedError", py::none());
                })
      .build();
}

}  // namespace quarn
