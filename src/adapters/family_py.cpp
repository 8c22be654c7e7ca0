// The adapter engine: makes a family's factory and hook classes from its data row.
#include <optional>
#include <string>
#include <string_view>

#include "adapters/family.h"
#include "core/registry.h"

namespace quarn {
namespace {

// Block and expert counts follow range(): anything without __index__ is the interpreter's TypeError.
long long range_count(py::handle self, const char* attr) {
  // The attribute is read again on each call, so names follow the hook's current value.
  // PyNumber_Index returns a new reference, hence the steal, or null with the Python error already
  // set. It accepts True as 1 and refuses 2.0. A zero or negative count is not rejected here: the
  // callers' loops simply run no times.
  py::object n = self.attr(attr);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
  if (!index) throw py::error_already_set();
  return index.cast<long long>();
}

long long block_count(py::handle self) { return range_count(self, "num_tf_blocks"); }

bool has_expert_index(const char* suffix) {
  return std::string_view(suffix).find(kExpertIndex) != std::string_view::npos;
}

// Replaces each occurrence of the key, resuming the search behind the digits just written:
// ".block_sparse_moe.experts.{e}.w1" with expert 3 becomes ".block_sparse_moe.experts.3.w1". A
// suffix without the key comes back unchanged, which lets rows repeated per expert mix both kinds
// of name.
std::string with_expert(const char* suffix, long long expert) {
  std::string out(suffix);
  const std::string key(kExpertIndex), index = std::to_string(expert);
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + index.size())) {
    out.replace(at, key.size(), index);
  }
  return out;
}

// The names block + suffix, each run of expert suffixes listed expert by expert. For a
// row repeated per expert, `expert` is its index, put into every suffix.
py::list expand_names(const std::string& block, const std::vector<const char*>& suffixes, py::handle self,
                      std::optional<long long> expert = std::nullopt) {
  py::list out;
  // The header has no increment because a step may consume one suffix or a whole run; both
  // branches must advance i themselves.
  for (size_t i = 0; i < suffixes.size();) {
    if (expert || !has_expert_index(suffixes[i])) {
      out.append(py::str(block + (expert ? with_expert(suffixes[i], *expert) : std::string(suffixes[i]))));
      ++i;
      continue;
    }
    // With two experts, the Arctic run {w1, w3} gives experts.0.w1, experts.0.w3, experts.1.w1,
    // experts.1.w3, all in the one list. The run ends at the first suffix without the key.
    size_t end = i;
    while (end < suffixes.size() && has_expert_index(suffixes[end])) ++end;
    // Read only once a run is met, so hooks of families without experts need no num_experts
    // attribute. With zero experts the run adds no names.
    const long long n = range_count(self, "num_experts");
    for (long long e = 0; e < n; ++e) {
      for (size_t j = i; j < end; ++j) out.append(py::str(block + with_expert(suffixes[j], e)));
    }
    i = end;
  }
  return out;
}

// Formats as an f-string with an empty format spec does, so a prefix that is not a str is turned
// into text instead of being refused. A null result means that the object's own formatting raised.
std::string format_text(py::handle value) {
  py::object text = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str("").ptr()));
  if (!text) throw py::error_already_set();
  return text.cast<std::string>();
}

// Calls body(P) for each block path P = prefix + decimal index, in block order.
template <typename F>
void for_each_block(py::handle self, F&& body) {
  // Count and prefix are read once, ahead of the loop. No separator is added, so the prefix has to
  // end in its own dot: "model.layers." with a count of 2 gives "model.layers.0" and
  // "model.layers.1".
  const long long n = block_count(self);
  const std::string prefix = format_text(self.attr("tf_block_prefix"));
  for (long long i = 0; i < n; ++i) body(prefix + std::to_string(i));
}

py::list block_names(const std::string& block, const BlockNames& names, py::handle self,
                     std::optional<long long> expert = std::nullopt) {
  // Conditional names are dropped before the expansion, so expand_names sees only the suffixes
  // that apply. The collected pointers are the row's own strings, not copies.
  std::vector<const char*> listed;
  for (const BlockName& name : names) {
    // The attribute must exist on the hook, even when the flag is off; store_flags sees to that by
    // writing false for flags that were not passed.
    if (name.when != nullptr && !py::bool_(self.attr(name.when))) continue;
    listed.push_back(name.suffix);
  }
  return expand_names(block, listed, self, expert);
}

// Builds one group. For block "model.layers.0" the Cohere row gives the pre-activation name
// "model.layers.0.input_layernorm.weight", five post-activation weights and the statistic layer
// "model.layers.0.self_attn.q_proj". The row's module is not part of the group; the dynamic hook
// uses it as the key.
py::object smoothing_group(const std::string& block, const SmoothingRow& row, py::handle self,
                           std::optional<long long> expert = std::nullopt) {
  const std::string stat = expert ? with_expert(row.stat, *expert) : std::string(row.stat);
  return mod_attr("SmoothingGroup")(py::arg("pre_act_param_names") = block_names(block, row.pre_act, self, expert),
                                    py::arg("post_act_param_names") = block_names(block, row.post_act, self, expert),
                                    py::arg("inp_stat_target_layer_name") = py::str(block + stat));
}

// Calls body(row, expert) for each group the rows give in a block: a row whose `when`
// attribute is false gives none, a row whose module holds the expert index one per expert.
template <typename F>
void for_each_row_group(py::handle self, const std::vector<SmoothingRow>& rows, F&& body) {
  for (const SmoothingRow& row : rows) {
    if (row.when != nullptr && !py::bool_(self.attr(row.when))) continue;
    // The module name alone decides between the two forms. Without the index the body gets no
    // expert, and any expert suffixes among the row's names are then listed for all experts within
    // a single group.
    if (!has_expert_index(row.module)) {
      body(row, std::optional<long long>());
      continue;
    }
    const long long n = range_count(self, "num_experts");
    for (long long e = 0; e < n; ++e) body(row, std::optional<long long>(e));
  }
}

// The configuration flags that a hook's smoothing rows refer to, in the family's order.
std::vector<const char*> flags_used(const FamilySpec& family, const std::vector<SmoothingRow>& rows) {
  // Walking the family's flags on the outside fixes the order and lists a flag once, however many
  // names refer to it. Only the `when` of names is collected; a row's own `when` is not, so that
  // attribute has to reach the hook by another way, such as a hook value.
  std::vector<const char*> used;
  for (const char* flag : family.config_flags) {
    bool found = false;
    for (const SmoothingRow& row : rows) {
      for (const BlockNames* names : {&row.pre_act, &row.post_act}) {
        // Compared as text, because equal literals in different places need not share an address.
        for (const BlockName& name : *names) found = found || (name.when && std::string(name.when) == flag);
      }
    }
    if (found) used.push_back(flag);
  }
  return used;
}

// Configuration flags are booleans; anything else (None, a stand-in's attribute) is unset.
py::bool_ flag_value(py::handle value) {
  // Python's bool is a subclass of int, so this check lets True and False through, and plain
  // integers too: 1 counts as set and 0 as unset, while None or the string "true" gives false.
  if (!PyLong_Check(value.ptr())) return py::bool_(false);
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return py::bool_(truth == 1);
}

// Each listed flag is written, false when absent from the keywords, so that later reads in
// block_names find an attribute.
void store_flags(py::handle self, const py::kwargs& kwargs, const std::vector<const char*>& flags) {
  for (const char* flag : flags) {
    self.attr(flag) = kwargs.contains(flag) ? flag_value(kwargs[flag]) : py::bool_(false);
  }
}

// A hook class taking (num_tf_blocks, tf_block_prefix, *, flags...): the base stores the
// first two, the hook keeps each flag (unset unless given by keyword). Flags are
// keyword-only so that a third positional argument stays ignored, as for every hook.
void def_flag_init(ClassBuilder& builder, std::string cls_name, std::vector<const char*> flags) {
  // Without flags the class gets no constructor of its own and inherits the base's.
  if (flags.empty()) return;
  builder.def_init([cls_name, flags](py::object self, py::args args, py::kwargs kwargs) {
    Bound a = bind_params({{"num_tf_blocks"}, {"tf_block_prefix"}}, args, kwargs);
    // The class is looked up by name at call time, since it does not exist yet while its builder
    // is being filled. Naming it, instead of taking the type of self, keeps the super call right
    // for subclasses as well. The name is captured by value because the lambda outlives this
    // function.
    super_of(mod_attr(cls_name.c_str()), self).attr("__init__")(a[0], a[1]);
    store_flags(self, kwargs, flags);
  });
}

// A hook class taking (num_tf_blocks, tf_block_prefix, values..., *, flags...): the
// values are required, by position or keyword, and kept as given.
void def_hook_init(ClassBuilder& builder, std::string cls_name, std::vector<const char*> values,
                   std::vector<const char*> flags) {
  if (values.empty()) return def_flag_init(builder, std::move(cls_name), std::move(flags));
  builder.def_init([cls_name, values, flags](py::object self, py::args args, py::kwargs kwargs) {
    ParamList params = {{"num_tf_blocks"}, {"tf_block_prefix"}};
    for (const char* value : values) params.push_back({value});
    Bound a = bind_params(params, args, kwargs);
    super_of(mod_attr(cls_name.c_str()), self).attr("__init__")(a[0], a[1]);
    // The first two bound parameters belong to the base, so the values start at index 2. For
    // Arctic, whose only value is num_experts, a call with (32, "model.layers.", 8) sets
    // self.num_experts to 8.
    for (size_t i = 0; i < values.size(); ++i) self.attr(values[i]) = a[2 + i];
    store_flags(self, kwargs, flags);
  });
}

// The names of the hook values that the quantization (or else the smoothing) hooks take.
std::vector<const char*> hook_values_of(const FamilySpec& family, bool quant) {
  // Both the hook constructors and the factory's creators take their value lists from here. That
  // shared order is what makes the positional arguments line up.
  std::vector<const char*> names;
  for (const HookValue& value : family.hook_values) {
    if (quant ? value.quant_hooks : value.smoothing_hooks) names.push_back(value.name);
  }
  return names;
}

bool is_refused(const FamilySpec& family, const char* creator) {
  for (const char* refused : family.refused_creators) {
    // An exact match by text: a misspelled creator name in a family's row matches nothing, and
    // that creator stays available.
    if (std::string_view(refused) == creator) return true;
  }
  return false;
}

std::string class_name(const FamilySpec& family, const char* suffix) { return std::string(family.name) + suffix; }

void bind_factory(const FamilySpec& family, const std::vector<const char*>& static_flags,
                  const std::vector<const char*>& dynamic_flags) {
  const std::string name = class_name(family, "ModelHookFactory");
  ClassBuilder builder(name.c_str(), {mod_attr("ModelHookFactory")});
  // The lambda keeps a reference to the family, so the spec has to live as long as the class does.
  // The name is copied because it is a local.
  builder.def_init_flex({{"self"}, {"model_config"}}, [&family, name](Bound& a) {
    py::object self = a[0], config = a[1];
    super_of(mod_attr(name.c_str()), self).attr("__init__")(config);
    const char* prefix = family.block_prefix;
    // A configuration without model_type yields None, which equals no override row, so the
    // family's default prefix stays. If several rows match, the last one wins.
    py::object model_type = py::getattr(config, "model_type", py::none());
    for (const BlockPrefixOverride& row : family.block_prefix_overrides) {
      if (model_type.equal(py::str(row.model_type))) prefix = row.block_prefix;
    }
    self.attr("tf_block_prefix") = prefix;
    // Stored as found, without a check; a value that is not an integer raises only when a hook
    // lists its blocks.
    self.attr("num_tf_blocks") = config.attr(family.block_count_attr);
    for (const char* flag : family.config_flags) {
      self.attr(flag) = flag_value(py::getattr(config, flag, py::bool_(false)));
    }
    for (const HookValue& value : family.hook_values) {
      // Unlike the flags, a hook value has no default: a configuration lacking the attribute fails
      // here, in the factory's constructor. For Arctic this copies num_local_experts into
      // num_experts.
      py::object read = config.attr(value.config_attr);
      if (value.equals_attr != nullptr) {
        // The comparison's own result, as `==` gives it.
        py::object other = config.attr(value.equals_attr);
        read = py::reinterpret_steal<py::object>(PyObject_RichCompare(read.ptr(), other.ptr(), Py_EQ));
        if (!read) throw py::error_already_set();
      }
      self.attr(value.name) = read;
    }
    return py::none();
  });

  // The pointers refer to locals and parameters of bind_factory and hold only while it runs, so
  // the creator lambdas below copy the vectors they point to.
  struct Creator {
    const char* op;
    const char* hook_suffix;
    const std::vector<const char*>* flags;
    const std::vector<const char*>* values;
  };
  const std::vector<const char*> none;
  const std::vector<const char*> quant_values = hook_values_of(family, true);
  const std::vector<const char*> smoothing_values = hook_values_of(family, false);
  const Creator creators[] = {
      {"create_model_hook", "ModelHook", &none, &none},
      {"create_per_tensor_quant_hook", "PerTensorQuantHook", &none, &quant_values},
      {"create_per_channel_quant_hook", "PerChannelQuantHook", &none, &quant_values},
      {"create_static_smoothing_hook", "StaticSmoothingHook", &static_flags, &smoothing_values},
      {"create_dynamic_smoothing_hook", "DynamicSmoothingHook", &dynamic_flags, &smoothing_values},
  };
  for (const Creator& c : creators) {
    if (is_refused(family, c.op)) {
      // Raised while the pipeline is built, before any weight is loaded.
      builder.def_flex(c.op, {{"self"}}, [detail = family.refusal](Bound&) -> py::object {
        raise_py("NotSupportedError", py::str(detail));
      });
      continue;
    }
    // Only the hook's class name is captured. The factory is bound before the hook classes, so the
    // class itself can be resolved no earlier than the call.
    builder.def_flex(c.op, {{"self"}}, [hook = class_name(family, c.hook_suffix), flags = *c.flags,
                                        values = *c.values](Bound& a) {
      // A flag goes by keyword and only when set, so the usual call stays (num_tf_blocks, tf_block_prefix).
      py::object self = a[0];
      py::dict set_flags;
      for (const char* flag : flags) {
        if (py::bool_(self.attr(flag))) set_flags[flag] = py::bool_(true);
      }
      py::list args;
      args.append(self.attr("num_tf_blocks"));
      args.append(self.attr("tf_block_prefix"));
      // Appended in the order in which def_hook_init declares them, after the two common
      // arguments. With its default configuration, Arctic's per-tensor creator calls
      // ArcticPerTensorQuantHook(32, "model.layers.", 8).
      for (const char* value : values) args.append(self.attr(value));
      return mod_attr(hook.c_str())(*args, **set_flags);
    });
  }
  builder.build();
}

// Block-major: every replacement of block 0 in the family's order, then block 1, ...
py::dict replacement_map(py::handle self, const FamilySpec& family, bool before) {
  py::dict map;
  for_each_block(self, [&](const std::string& block) {
    for (const SmoothingReplacement& row : family.smoothing_replacements) {
      // The replacement classes are resolved when the map is read, not when the hook is bound. Two
      // rows with one suffix would share a key, and the later would replace the earlier.
      map[py::str(block + row.suffix)] = mod_attr(before ? row.before : row.after);
    }
  });
  return map;
}

void def_replacement_maps(ClassBuilder& builder, const FamilySpec& family) {
  if (family.smoothing_replacements.empty()) return;  // ModelHook's empty maps
  builder.def_property("pre_smoothing_replace_module_map",
                       [&family](py::object self) { return replacement_map(self, family, true); });
  builder.def_property("post_smoothing_replace_module_map",
                       [&family](py::object self) { return replacement_map(self, family, false); });
}

void bind_model_hook(const FamilySpec& family) {
  std::vector<py::handle> types;  // module-lifetime classes of the platform libraries
  for (const PyTypeRef& ref : family.inspect_module_types) {
    py::object type = py::module_::import(ref.module).attr(ref.name);
    // Releasing gives up ownership without lowering the reference count, so the plain handles
    // captured below stay valid for the life of the process. The import runs while binding, so a
    // missing module or class fails there.
    types.push_back(type.release());
  }
  const std::string name = class_name(family, "ModelHook");
  ClassBuilder builder(name.c_str(), {mod_attr("ModelHook")});
  def_replacement_maps(builder, family);
  builder
      .def_flex("get_tf_blocks", {{"self"}, {"model"}},
                [](Bound& a) {
                  // The module list at tf_block_prefix, so the blocks and the names agree.
                  std::string path = format_text(a[0].attr("tf_block_prefix"));
                  // get_submodule splits its path at the dots, and a trailing one would ask for a
                  // child with an empty name. "model.layers." therefore becomes "model.layers".
                  if (!path.empty() && path.back() == '.') path.pop_back();
                  return a[1].attr("get_submodule")(path);
                })
      .def_property("inspect_module_types",
                    [types](py::object) {
                      py::tuple out(types.size());
                      for (size_t i = 0; i < types.size(); ++i) out[i] = types[i];
                      return out;
                    })
      .def_property("ignore_module_names",
                    [&family](py::object) {
                      // A new list is made on each read, so a caller that changes its copy does
                      // not alter the family's data.
                      py::list out;
                      for (const char* n : family.ignore_module_names) out.append(py::str(n));
                      return out;
                    })
      .build();
}

// Per-tensor groups share one input; the per-channel and per-group layer types build
// one layer per group, so `split` gives every layer a group of its own.
py::list quant_groups(py::handle self, const FamilySpec& family, bool split) {
  // For a family with the Llama-style groups, a block has four groups over seven layers: two
  // blocks give 8 groups unsplit and 14 when split. Expert suffixes enlarge an unsplit group,
  // whereas a split makes one more group for each expert layer.
  py::list groups;
  py::object layer_group = mod_attr("LayerGroup");
  for_each_block(self, [&](const std::string& block) {
    for (const auto& group : family.per_tensor_groups) {
      py::list names = expand_names(block, group, self);
      if (!split) {
        groups.append(layer_group(py::arg("target_layer_names") = names));
        continue;
      }
      for (py::handle name : names) {
        py::list one;
        one.append(name);
        groups.append(layer_group(py::arg("target_layer_names") = one));
      }
    }
  });
  return groups;
}

void bind_quant_hooks(const FamilySpec& family) {
  // Per-tensor comes first because the per-channel class may be derived from it and looks it up by
  // name.
  for (bool split : {false, true}) {
    if (is_refused(family, split ? "create_per_channel_quant_hook" : "create_per_tensor_quant_hook")) continue;
    const std::string name = class_name(family, split ? "PerChannelQuantHook" : "PerTensorQuantHook");
    if (split && family.per_channel_reuses_per_tensor) {
      ClassBuilder(name.c_str(), {mod_attr(class_name(family, "PerTensorQuantHook").c_str())}).build();
      continue;
    }
    ClassBuilder builder(name.c_str(), {mod_attr("QuantHook")});
    // The flag list is empty: quantization groups are plain suffixes without a `when`, so these
    // hooks have no flag to read.
    def_hook_init(builder, name, hook_values_of(family, true), {});
    builder
        .def_property("quant_target_groups",
                      [&family, split](py::object self) { return quant_groups(self, family, split); })
        .build();
  }
}

void bind_smoothing_hooks(const FamilySpec& family, const std::vector<const char*>& static_flags,
                          const std::vector<const char*>& dynamic_flags) {
  const std::vector<const char*> values = hook_values_of(family, false);
  const std::string static_name = class_name(family, "StaticSmoothingHook");
  ClassBuilder static_hook(static_name.c_str(), {mod_attr("StaticSmoothingHook")});
  def_hook_init(static_hook, static_name, values, static_flags);
  static_hook
      .def_property("smoothing_alpha",
                    [&family](py::object) -> py::object {
                      // A family without an alpha reports None, not a number.
                      if (!family.smoothing_alpha) return py::none();
                      return py::float_(*family.smoothing_alpha);
                    })
      .def_property("smoothing_groups",
                    [&family](py::object self) {
                      // Groups come out block by block and, within a block, in row order, with a
                      // per-expert row giving its experts in ascending order.
                      py::list groups;
                      for_each_block(self, [&](const std::string& block) {
                        for_each_row_group(self, family.static_smoothing,
                                           [&](const SmoothingRow& row, std::optional<long long> expert) {
                                             groups.append(smoothing_group(block, row, self, expert));
                                           });
                      });
                      return groups;
                    });
  // A family that refuses the hook has no class for it.
  if (!is_refused(family, "create_static_smoothing_hook")) static_hook.build();

  const std::string dynamic_name = class_name(family, "DynamicSmoothingHook");
  ClassBuilder dynamic_hook(dynamic_name.c_str(), {mod_attr("DynamicSmoothingHook")});
  def_hook_init(dynamic_hook, dynamic_name, values, dynamic_flags);
  dynamic_hook
      .def_property("smoothing_groups_by_module",
                    [&family](py::object self) {
                      py::dict groups;
                      for_each_block(self, [&](const std::string& block) {
                        for_each_row_group(self, family.dynamic_smoothing,
                                           [&](const SmoothingRow& row, std::optional<long long> expert) {
                                             const std::string key =
                                                 expert ? with_expert(row.module, *expert) : std::string(row.module);
                                             // The module path is the key, so within one block the
                                             // active dynamic rows need distinct modules; a second
                                             // row for the same module would overwrite the first.
                                             // A module such as ".mlp" in block 0 becomes
                                             // "model.layers.0.mlp" under the usual prefix.
                                             groups[py::str(block + key)] = smoothing_group(block, row, self, expert);
                                           });
                      });
                      return groups;
                    })
      .def_property("clip_target_layer_names",
                    [&family](py::object self) {
                      py::list names;
                      for_each_block(self, [&](const std::string& block) {
                        // Clip targets go through the same expansion as the quantization groups,
                        // so expert suffixes work here too, but they have no condition by flag.
                        for (py::handle name : expand_names(block, family.clip_targets, self)) names.append(name);
                      });
                      return names;
                    });
  if (!is_refused(family, "create_dynamic_smoothing_hook")) dynamic_hook.build();
}

}  // namespace

void bind_family(const FamilySpec& family) {
  // The flag lists are worked out once and given to both the factory and the hooks, so a flag that
  // the factory passes by keyword is one that the hook stores. The classes built below keep
  // references to `family`, which must therefore be an object of static lifetime, as the families'
  // namespace-scope constants are.
  const std::vector<const char*> static_flags = flags_used(family, family.static_smoothing);
  const std::vector<const char*> dynamic_flags = flags_used(family, family.dynamic_smoothing);
  bind_factory(family, static_flags, dynamic_flags);
  if (family.bind_after_factory != nullptr) family.bind_after_factory();
  bind_model_hook(family);
  bind_quant_hooks(family);
  bind_smoothing_hooks(family, static_flags, dynamic_flags);
}

}  // namespace quarn
