// Start-up step 5 (quant): the replacement-module interface and the four quantized
// layer types. Their registered parameters are the saved checkpoint layout.
#include "quant/convert_py.h"
#include "quant/packing.h"

namespace quarn {
namespace {

[[noreturn]] void raise_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

py::object nn_module() { return py::module_::import("torch.nn").attr("Module"); }

py::object frozen_parameter(py::handle t) {
  return py::module_::import("torch.nn").attr("Parameter")(t, py::arg("requires_grad") = false);
}
py::object parameter(py::handle t) { return py::module_::import("torch.nn").attr("Parameter")(t); }
py::object optional_frozen_parameter(py::handle t) {
  return t.is_none() ? py::object(py::none()) : frozen_parameter(t);
}

void register_param(py::handle self, const char* name, py::object value) {
  self.attr("register_parameter")(name, value);
}

// The modules at the given names of ctx.model, in name order.
std::vector<py::object> find_modules(py::handle ctx, py::handle names) {
  py::object model = ctx.attr("model");
  std::vector<py::object> modules;
  for (py::handle name : py::iter(names)) modules.push_back(model.attr("get_submodule")(name));
  return modules;
}

// The weights joined along the output dimension. A single weight is used as it is: the
// quantizers only read it and return new tensors, so a copy would buy nothing.
at::Tensor joined_weights(const std::vector<py::object>& modules) {
  std::vector<at::Tensor> ws;
  ws.reserve(modules.size());
  for (const py::object& m : modules) ws.push_back(m.attr("weight").attr("data").cast<at::Tensor>());
  return ws.size() == 1 ? ws[0] : at::cat(ws, 0);
}

py::object bias_of(py::handle module) { return py::getattr(module, "bias", py::none()); }

QDtype class_dtype(py::handle cls) { return quant_dtype_arg(cls.attr("quant_dtype")); }
QScheme class_scheme(py::handle cls) { return quant_scheme_arg(cls.attr("quant_scheme")); }

// One weight scale and one input scale for the whole group.
py::object fp8_per_tensor_from_modules(Bound& a) {
  py::object cls = a[0], names = a[1], ctx = a[2];
  py::object inp_stats = ctx.attr("inp_stats");
  check(!inp_stats.is_none());
  const std::vector<py::object> modules = find_modules(ctx, names);
  std::vector<at::Tensor> stats;
  for (py::handle name : py::iter(names)) {
    py::object s = inp_stats.attr("get")(name);
    if (!s.is_none()) stats.push_back(s.cast<at::Tensor>());
  }
  check(!stats.empty());
  const QDtype dtype = class_dtype(cls);
  const QScheme scheme = class_scheme(cls);
  at::Tensor weights = joined_weights(modules);
  std::vector<int64_t> rows;
  for (const py::object& m : modules) rows.push_back(m.attr("weight").attr("size")(0).cast<int64_t>());

  QTensor act, w;
  {
    py::gil_scoped_release nogil;
    act = quantize_with_scheme(at::cat(stats, 0), dtype, scheme, /*is_act=*/true, std::nullopt);
    w = quantize_with_scheme(weights, dtype, scheme, /*is_act=*/false, std::nullopt);
  }
  py::list layers;
  int64_t offset = 0;
  for (size_t i = 0; i < modules.size(); ++i) {
    // Each layer owns copies: the checkpoint saver refuses storage shared between layers.
    // A lone layer takes the whole (new) code tensor.
    at::Tensor q = modules.size() == 1 ? w.q_tensor : w.q_tensor.narrow(0, offset, rows[i]).clone();
    q = q.view(at::kChar);
    layers.append(cls(py::arg("q_weight") = q, py::arg("weight_scale") = w.scales.clone().to(at::kFloat),
                      py::arg("in_scale") = act.scales.clone().to(at::kFloat),
                      py::arg("bias") = bias_of(modules[i])));
    offset += rows[i];
  }
  check(offset == w.q_tensor.size(0));
  return layers;
}

// One scale per output channel of a single layer; FP8 codes travel as their int8 bytes.
py::object per_channel_from_modules(Bound& a) {
  py::object cls = a[0], ctx = a[2];
  const std::vector<py::object> modules = find_modules(ctx, a[1]);
  check(modules.size() == 1);
  const QDtype dtype = class_dtype(cls);
  const QScheme scheme = class_scheme(cls);
  at::Tensor weights = joined_weights(modules);
  QTensor w;
  {
    py::gil_scoped_release nogil;
    w = quantize_with_scheme(weights, dtype, scheme, /*is_act=*/false, std::nullopt);
  }
  at::Tensor q = dtype == QDtype::Fp8 ? w.q_tensor.to(at::kFloat8_e4m3fn).view(at::kChar) : w.q_tensor;
  py::list layers;
  layers.append(cls(py::arg("q_weight") = q, py::arg("weight_scale") = w.scales, py::arg("q_zeros") = w.q_zeros,
                    py::arg("bias") = bias_of(modules[0])));
  return layers;
}

// 4-bit weights per group of g input columns, transposed and packed eight per word.
py::object uint4_per_group_from_modules(Bound& a) {
  py::object cls = a[0], names = a[1], ctx = a[2];
  py::object g_obj = ctx.attr("quant_group_size");
  check(!g_obj.is_none());
  const int64_t g = g_obj.cast<int64_t>();
  const std::vector<py::object> modules = find_modules(ctx, names);
  check(modules.size() == 1);
  at::Tensor weights = joined_weights(modules);
  const int64_t out_features = weights.size(0);
  if (out_features % Uint4PackedWord::kValues != 0) {
    // The packed layout has no place for the last out_features % 8 channels.
    raise_py("NotSupportedError",
             "Uint4PerGroupQuantLayer packs 8 output channels per 32-bit word; layer " +
                 py::str(names[py::int_(0)]).cast<std::string>() + " has weight shape " +
                 py::str(py::cast(weights).attr("shape")).cast<std::string>() + ", whose " +
                 std::to_string(out_features) + " output features are not a multiple of 8.");
  }
  const QDtype dtype = class_dtype(cls);
  const QScheme scheme = class_scheme(cls);
  at::Tensor q_weight, scales, q_zeros;
  {
    py::gil_scoped_release nogil;
    QTensor w = quantize_with_scheme(weights, dtype, scheme, /*is_act=*/false, g);
    // [out, in / g] -> [in / g, out]; an in_features that g does not divide fails here.
    scales = w.scales.reshape({out_features, -1}).t().contiguous();
    // The packer reads the transposed views in place.
    q_zeros = pack_uint4_columns(w.q_zeros.reshape({out_features, -1}).t());
    q_weight = pack_uint4_columns(w.q_tensor.reshape({out_features, -1}).t());
  }
  py::list layers;
  layers.append(cls(py::arg("q_weight") = q_weight, py::arg("weight_scale") = scales, py::arg("q_zeros") = q_zeros,
                    py::arg("bias") = bias_of(modules[0])));
  return layers;
}

const ParamList kFromModulesParams = {{"cls"}, {"target_names"}, {"ctx"}};

struct LayerSpec {
  const char* name;
  const char* scheme;  // QuantScheme member
  const char* dtype;   // QuantDtype member
  bool use_calibration;
  bool use_act_quantization;
  ParamList init_params;
  FlexBody init;
  FlexBody from_modules;
};

void build_layer(py::handle base, const LayerSpec& layer) {
  ClassBuilder(layer.name, {py::reinterpret_borrow<py::object>(base)})
      .attr("quant_scheme", mod_attr("QuantScheme").attr(layer.scheme))
      .attr("quant_dtype", mod_attr("QuantDtype").attr(layer.dtype))
      .attr("use_calibration", py::bool_(layer.use_calibration))
      .attr("use_act_quantization", py::bool_(layer.use_act_quantization))
      .def_init_flex(layer.init_params, layer.init)
      .def_classmethod_flex("from_modules", kFromModulesParams, layer.from_modules)
      .build();
}

}  // namespace

// The tensors each type registers in its __init__ below, as "The saved checkpoint" lists them.
std::vector<SavedTensor> saved_layer_tensors(py::handle layer_type, int64_t out, int64_t in,
                                             at::ScalarType scale_dtype, std::optional<at::ScalarType> bias) {
  std::vector<SavedTensor> saved;
  size_t bias_at = 3;  // after the codes, their scales and the third entry
  switch (class_scheme(layer_type)) {
    case QScheme::PerTensor:  // one-byte codes; float32 scalar weight and input scales
      saved = {{"weight", at::kChar, {out, in}}, {"weight_scale", at::kFloat, {}}, {"in_scale", at::kFloat, {}}};
      break;
    case QScheme::PerChannel:  // one-byte codes; [out, 1] scales and one-byte zeros
      saved = {{"weight", at::kChar, {out, in}},
               {"weight_scale", scale_dtype, {out, 1}},
               {"zeros", class_dtype(layer_type) == QDtype::Fp8 ? at::kFloat8_e4m3fn : at::kChar, {out, 1}}};
      break;
    case QScheme::PerGroup: {  // int32 words of eight codes; [in / g, out] scales, zeros packed as the codes
      const int64_t words = out / Uint4PackedWord::kValues;
      const int64_t groups = in / kUint4GroupSize;
      saved = {{"qweight", at::kInt, {in, words}}, {"scales", scale_dtype, {groups, out}},
               {"qzeros", at::kInt, {groups, words}}};
      bias_at = 2;  // registered before the zero points
      break;
    }
    default:
      check(false);
  }
  if (bias) saved.insert(saved.begin() + static_cast<std::ptrdiff_t>(bias_at), {"bias", *bias, {out}});
  return saved;
}

void register_quant_layers(py::module_& m) {
  py::object abc = py::module_::import("abc").attr("ABC");
  py::object replacement =
      ClassBuilder("ReplacementModule", {abc, nn_module()})
          .def_classmethod_flex("from_modules", kFromModulesParams,
                                [](Bound&) -> py::object { raise_not_implemented(); })
          .build();

  // The four constants are declared here and given values by each concrete type.
  py::object class_var = py::module_::import("typing").attr("ClassVar");
  py::object bool_type = py::module_::import("builtins").attr("bool");
  py::dict annotations;
  annotations["quant_scheme"] = class_var[mod_attr("QuantScheme")];
  annotations["quant_dtype"] = class_var[mod_attr("QuantDtype")];
  annotations["use_calibration"] = class_var[bool_type];
  annotations["use_act_quantization"] = class_var[bool_type];
  py::object quant_layer = ClassBuilder("QuantLayer", {replacement}).attr("__annotations__", annotations).build();

  const ParamList zeros_params = {{"self"}, {"q_weight"}, {"weight_scale"}, {"q_zeros", py::none()},
                                  {"bias", py::none()}};
  // The 8-bit layouts: weight, weight_scale, a third entry, bias.
  auto init_8bit = [](Bound& a, const char* third, py::object third_value) {
    nn_module().attr("__init__")(a[0]);
    register_param(a[0], "weight", frozen_parameter(a[1]));
    register_param(a[0], "weight_scale", parameter(a[2]));
    register_param(a[0], third, std::move(third_value));
    register_param(a[0], "bias", a[4]);
    return py::none();
  };
  auto per_channel_init = [init_8bit](Bound& a) { return init_8bit(a, "zeros", optional_frozen_parameter(a[3])); };

  const LayerSpec layers[] = {
      {"Fp8PerTensorQuantLayer", "PER_TENSOR", "FP8", true, true,
       {{"self"}, {"q_weight"}, {"weight_scale"}, {"in_scale"}, {"bias", py::none()}},
       [init_8bit](Bound& a) { return init_8bit(a, "in_scale", parameter(a[3])); },
       fp8_per_tensor_from_modules},
      {"Fp8PerChannelQuantLayer", "PER_CHANNEL", "FP8", false, true, zeros_params, per_channel_init,
       per_channel_from_modules},
      {"Int8PerChannelQuantLayer", "PER_CHANNEL", "INT8", false, true, zeros_params, per_channel_init,
       per_channel_from_modules},
      {"Uint4PerGroupQuantLayer", "PER_GROUP", "UINT4", false, false, zeros_params,
       [](Bound& a) {
         // bias is registered before the zero points in this layout
         nn_module().attr("__init__")(a[0]);
         register_param(a[0], "qweight", frozen_parameter(a[1]));
         register_param(a[0], "scales", parameter(a[2]));
         py::object zeros = optional_frozen_parameter(a[3]);
         register_param(a[0], "bias", a[4]);
         register_param(a[0], "qzeros", zeros);
         return py::none();
       },
       uint4_per_group_from_modules},
  };
  for (const LayerSpec& layer : layers) build_layer(quant_layer, layer);
}

}  // namespace quarn
