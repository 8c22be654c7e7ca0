// Start-up step 2: the string enumerations and value records.
#include "core/registry.h"

namespace quarn {

// Gathers the Python types that the field annotations need, then binds the string enumerations and
// the records. The pipeline code looks several of these up by name at run time, for example
// mod_attr("SmoothingScheme") followed by its member STATIC, so a class or member renamed here
// still compiles and fails only when that lookup runs.
void register_vocabulary(py::module_& m) {
  py::module_ torch = py::module_::import("torch");
  py::object data_loader = py::module_::import("torch.utils.data").attr("DataLoader");
  // This import runs while the module loads, so an environment without transformers cannot import
  // the module at all.
  py::object pretrained_model = py::module_::import("transformers").attr("PreTrainedModel");
  py::module_ typing = py::module_::import("typing");
  py::object optional = typing.attr("Optional");
  py::object any = typing.attr("Any");
  py::module_ builtins = py::module_::import("builtins");
  py::object str_type = builtins.attr("str");
  py::object int_type = builtins.attr("int");
  py::object float_type = builtins.attr("float");
  py::object bool_type = builtins.attr("bool");
  py::object list_of_str = typing.attr("List")[str_type];
  // Subscripting with two parameters takes one tuple in Python: Dict[str, Tensor] is a lookup with
  // the key (str, Tensor).
  py::object dict_of_tensors = typing.attr("Dict")[py::make_tuple(str_type, torch.attr("Tensor"))];
  py::object dict_of_any = typing.attr("Dict")[py::make_tuple(str_type, any)];
  py::object tensor = torch.attr("Tensor");
  // Given as the third entry, the default, of the fields typed Optional below.
  py::object none = py::none();

  make_str_enum("QuantMethod", {{"INT8", "int8"}, {"FP8", "fp8"}, {"AWQ", "awq"}});
  make_str_enum("QuantScheme", {{"PER_TENSOR", "per_tensor"}, {"PER_CHANNEL", "per_channel"}, {"PER_GROUP", "per_group"}});
  make_str_enum("QuantDtype",
                {{"INT8", "int8"}, {"INT4", "int4"}, {"UINT8", "uint8"}, {"UINT4", "uint4"}, {"FP8", "fp8"}});
  make_str_enum("CollectStatType", {{"MEAN", "mean"}, {"MAX", "max"}});
  // Member name and value differ here: NO_SMOOTHING holds "no". The builder selects by member
  // name.
  make_str_enum("SmoothingScheme", {{"NO_SMOOTHING", "no"}, {"STATIC", "static"}, {"DYNAMIC", "dynamic"}});

  make_record("LayerGroup", {{"target_layer_names", list_of_str}});
  make_record("SmoothingGroup", {{"pre_act_param_names", list_of_str},
                                 {"post_act_param_names", list_of_str},
                                 {"inp_stat_target_layer_name", str_type}});
  make_record("QuantDtypeInfo", {{"max", float_type},
                                 {"min", float_type},
                                 {"use_symmetric", bool_type},
                                 {"torch_dtype", torch.attr("dtype")}});
  make_record("QuantizedTensor", {{"q_tensor", tensor},
                                  {"scales", tensor},
                                  {"q_zeros", tensor},
                                  {"group_size", optional[int_type], none}});
  // The stages use the names model and calib_dataloader on their ctx: the loader stage assigns
  // calib_dataloader, and the clip stage refuses to run while it is None.
  make_record("QuantizationContext", {{"model", pretrained_model},
                                      {"calib_dataloader", optional[data_loader], none},
                                      {"args_dict", optional[dict_of_any], none},
                                      {"kwargs_dict", optional[dict_of_any], none},
                                      {"inp_stats", optional[dict_of_tensors], none},
                                      {"out_stats", optional[dict_of_tensors], none},
                                      {"quant_group_size", optional[int_type], none}});

  make_str_enum("ModelLoadClsType", {{"AUTO_MODEL_FOR_CAUSAL_LM", "AutoModelForCausalLM"}});
}

}  // namespace quarn
