// The Gemma2 family, and the two norm replacements that make its offset norms foldable:
// Gemma2RMSNorm multiplies by 1 + weight, so a smoothing scale cannot divide its weight.
#include <c10/core/GradMode.h>

#include <string>
#include <vector>

#include "adapters/family.h"
#include "adapters/gemma2_norm.h"
#include "core/log.h"
#include "core/model_config.h"

namespace quarn {
namespace {

// The rows stand above kGemma2 because its initialiser reads them, and objects at namespace scope
// in one file are initialised from top to bottom.
const SmoothingRow kAttention = llama_style_attention_row(".input_layernorm.weight");
const SmoothingRow kMlp = llama_style_mlp_row(".pre_feedforward_layernorm.weight");
const SmoothingRow kDown = llama_style_down_row({{".mlp.up_proj.weight"}});

// Declared early because kGemma2 stores its address, while its definition reaches kGemma2 again
// through unfold_from_modules and reader_weights.
void bind_norm_replacements();

const FamilySpec kGemma2{
    .name = "Gemma2",
    .block_prefix = "model.layers.",
    .inspect_module_types = {{"torch.nn", "Linear"}},
    .ignore_module_names = {"lm_head"},
    .per_tensor_groups = kLlamaStyleQuantGroups,
    // No static exponent: static smoothing leaves the family as it is.
    .smoothing_alpha = std::nullopt,
    .static_smoothing = {kAttention, kMlp, kDown},
    .dynamic_smoothing = {kAttention, kMlp, kDown},
    .clip_targets = kLlamaStyleClipTargets,
    // The norms that the smoothing groups divide; the others keep the platform type.
    .smoothing_replacements = {{".pre_feedforward_layernorm", "Gemma2FoldedRMSNorm", "Gemma2UnfoldedRMSNorm"},
                               {".input_layernorm", "Gemma2FoldedRMSNorm", "Gemma2UnfoldedRMSNorm"}},
    .bind_after_factory = bind_norm_replacements,
};

// Parameter turns on requires_grad by default, which is why the later in-place copy into such a
// weight has to run without grad mode.
py::object nn_parameter(const at::Tensor& t) { return py::module_::import("torch.nn").attr("Parameter")(t); }

// Must run before register_parameter, which torch refuses on a module whose own __init__ has not
// set up its parameter table.
void init_module(py::handle self) { py::module_::import("torch.nn").attr("Module").attr("__init__")(self); }

// The size test comes first: with a longer suffix the unsigned subtraction would wrap round to a
// huge position.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The parameter paths of the weights that read the swapped norm at `name`: the
// post-activation weights of every smoothing group that divides that norm.
std::vector<std::string> reader_weights(const std::string& name) {
  // For "model.layers.3.input_layernorm" the block is "model.layers.3" and the weight looked for
  // is ".input_layernorm.weight". Each row with that among its pre_act names adds its post_act
  // suffixes behind the block. The result is empty when the name ends in no replacement suffix or
  // no row divides the norm.
  std::vector<std::string> readers;
  for (const SmoothingReplacement& norm : kGemma2.smoothing_replacements) {
    // The suffixes begin with a dot, so a match starts at a whole component of the module path.
    if (!ends_with(name, norm.suffix)) continue;
    const std::string block = name.substr(0, name.size() - std::string(norm.suffix).size());
    const std::string weight = std::string(norm.suffix) + ".weight";
    for (const SmoothingRow& row : kGemma2.dynamic_smoothing) {
      bool divides_norm = false;
      for (const BlockName& pre : row.pre_act) divides_norm = divides_norm || weight == pre.suffix;
      if (!divides_norm) continue;
      for (const BlockName& post : row.post_act) readers.push_back(block + post.suffix);
    }
  }
  return readers;
}

// The one module named by target_names, which must be of type `expected`.
py::object single_target(py::handle target_names, py::handle ctx, const char* expected) {
  py::object model = ctx.attr("model");
  check(py::len(target_names) == 1);
  py::object module = model.attr("get_submodule")(target_names[py::int_(0)]);
  check(py::isinstance(module, mod_attr(expected)));
  return module;
}

// Builds the plain unfolded norm first, then replaces its weight with the compensated one if some
// channel needs its readers' help. In that case the call also changes the reading weights inside
// the model, so it must run once per folded norm: a second call with the folded norm still in
// place would scale those columns again.
py::object unfold_from_modules(Bound& a) {
  py::object names = a[0], ctx = a[1];
  py::object folded = single_target(names, ctx, "Gemma2FoldedRMSNorm");
  py::object model = ctx.attr("model");
  const at::ScalarType dtype = model_element_type(model);
  py::object unfolded = mod_attr("Gemma2UnfoldedRMSNorm")(folded, py::cast(dtype));

  const std::string name = py::str(names[py::int_(0)]).cast<std::string>();
  const std::vector<std::string> readers = reader_weights(name);
  // With no reader to take up the rest of a factor, moving a channel off -1 would change the
  // product, so the plainly rounded weight stays.
  if (readers.empty()) return unfolded;
  Gemma2Unfolded form = gemma2_unfold_compensated(folded.attr("weight").cast<at::Tensor>(), dtype);
  // Without a reader scale the weight made by the constructor already equals form.weight, and
  // there is nothing to copy.
  if (!form.reader_scale) return unfolded;
  // Every new value first, so that a failure leaves the model as it was.
  std::vector<at::Tensor> weights, scaled;
  for (const std::string& reader : readers) {
    weights.push_back(model.attr("get_parameter")(reader).cast<at::Tensor>());
    scaled.push_back(scaled_input_columns(weights.back(), *form.reader_scale));
  }
  // torch refuses an in-place write to a leaf tensor that requires grad while grad mode is on, and
  // these are parameters.
  c10::NoGradGuard no_grad;
  // The norm's weight and its readers change together, since the realised factor times the scaled
  // column gives back F times the old column. Copying in place keeps the parameter objects that
  // the modules hold.
  unfolded.attr("weight").cast<at::Tensor>().copy_(form.weight);
  for (size_t i = 0; i < weights.size(); ++i) weights[i].copy_(scaled[i]);
  log_debug("Unfolding `" + name + "`: " + std::to_string((*form.reader_scale != 1).sum().item<int64_t>()) +
            " channels kept by their readers' input columns.");
  return unfolded;
}

void bind_norm_replacements() {
  py::object replacement = mod_attr("ReplacementModule");

  // Holds the whole factor as its weight, so dividing the weight divides the norm's output. With
  // an offset weight of 0.5 the factor is 1.5, and a scale of 3 makes it 0.5. Dividing the offset
  // itself would give 1 + 0.1667 instead.
  ClassBuilder("Gemma2FoldedRMSNorm", {replacement})
      .def_init_flex({{"self"}, {"org_norm"}},
                     [](Bound& a) {
                       py::object self = a[0], org = a[1];
                       init_module(self);
                       self.attr("eps") = org.attr("eps");
                       at::Tensor weight = gemma2_fold_weight(org.attr("weight").cast<at::Tensor>());
                       self.attr("register_parameter")("weight", nn_parameter(weight));
                       return py::none();
                     })
      .def_flex("forward", {{"self"}, {"x"}},
                [](Bound& a) {
                  // The weight is read from the module on every call, so a factor that was divided
                  // in between takes effect at the next forward.
                  return py::cast(gemma2_rms_norm(a[1].cast<at::Tensor>(), a[0].attr("weight").cast<at::Tensor>(),
                                                  a[0].attr("eps").cast<double>()));
                })
      .def_static_flex("from_modules", {{"target_names"}, {"ctx"}},
                       [](Bound& a) {
                         py::object norm = single_target(a[0], a[1], "Gemma2RMSNorm");
                         return mod_attr("Gemma2FoldedRMSNorm")(norm);
                       })
      .build();

  // Goes back to the offset form: a folded factor of 0.5 is stored as -0.5, and forward adds the 1
  // again. The constructor does only the plain rounding; compensation belongs to from_modules,
  // which can reach the readers through the model.
  ClassBuilder("Gemma2UnfoldedRMSNorm", {replacement})
      .def_init_flex({{"self"}, {"org_norm"}, {"torch_dtype"}},
                     [](Bound& a) {
                       py::object self = a[0], org = a[1];
                       init_module(self);
                       self.attr("eps") = org.attr("eps");
                       at::Tensor weight =
                           gemma2_unfold_weight(org.attr("weight").cast<at::Tensor>(), a[2].cast<at::ScalarType>());
                       self.attr("register_parameter")("weight", nn_parameter(weight));
                       return py::none();
                     })
      .def_flex("forward", {{"self"}, {"x"}},
                [](Bound& a) {
                  return py::cast(gemma2_offset_rms_norm(a[1].cast<at::Tensor>(),
                                                         a[0].attr("weight").cast<at::Tensor>(),
                                                         a[0].attr("eps").cast<double>()));
                })
      .def_static_flex("from_modules", {{"target_names"}, {"ctx"}}, unfold_from_modules)
      .build();
}

}  // namespace

// The import runs at registration, so a transformers without the Gemma2 module makes this call
// raise. Folding's from_modules looks the class up by this name to check its target.
void bind_gemma2_family() {
  // The platform norm that folding takes, bound where the adapters look classes up.
  module().attr("Gemma2RMSNorm") =
      py::module_::import("transformers.models.gemma2.modeling_gemma2").attr("Gemma2RMSNorm");
  bind_family(kGemma2);
}

}  // namespace quarn
