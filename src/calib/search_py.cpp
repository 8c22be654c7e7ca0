// Calibration searches, Python side: the quantized forward and its loss, trial
// scaling, the smoothing-exponent and weight-clip search hooks, and the fold.
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/autograd/python_variable.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "calib/module_utils.h"
#include "calib/search.h"
#include "core/log.h"
#include "core/registry.h"
#include "quant/convert_py.h"

namespace quarn {
namespace {

// THPVariable_Unpack does no type check of its own, so a wrong object has to be turned away first.
// The TypeError names both sides, as in "weight must be a tensor, got list".
at::Tensor as_tensor(py::handle obj, const char* what) {
  if (!THPVariable_Check(obj.ptr())) {
    throw py::type_error(std::string(what) + " must be a tensor, got " +
                         py::str(py::type::of(obj).attr("__name__")).cast<std::string>());
  }
  return THPVariable_Unpack(obj.ptr());
}

// Takes whatever can be iterated and keeps its order. For weights that order matters: it decides
// which rows of the stacked group each one owns.
std::vector<at::Tensor> as_tensors(py::handle seq, const char* what) {
  std::vector<at::Tensor> out;
  for (py::handle item : py::iter(seq)) out.push_back(as_tensor(item, what));
  return out;
}

// The Python arguments parsed once per call, so the trial loops work on plain values.
struct QuantSettings {
  QDtype dtype;
  QScheme scheme;
  std::optional<int64_t> group_size;
  bool quantize_input;
};

// Braced initialisers run left to right, so a bad dtype is reported before a bad scheme.
// quantize_input goes by Python truthiness, so 1 counts as true and None as false.
QuantSettings as_settings(py::handle dtype, py::handle scheme, py::handle group_size, py::handle quantize_input) {
  return {quant_dtype_arg(dtype), quant_scheme_arg(scheme), optional_int_arg(group_size),
          py::bool_(py::reinterpret_borrow<py::object>(quantize_input)).cast<bool>()};
}

// A module's first output when it returns a tuple.
at::Tensor first_output(py::handle out) {
  // Only a tuple is unwrapped, and its other elements are ignored. A list or dict output ends in
  // the TypeError of as_tensor.
  if (py::isinstance<py::tuple>(out)) {
    py::object first = py::reinterpret_borrow<py::tuple>(out)[0];
    return as_tensor(first, "the module output");
  }
  return as_tensor(out, "the module output");
}

// An exact dict is shared with the caller, not copied, so the result must be treated as read-only.
// Another mapping, or a dict subclass, is merged into a new plain dict that ** can unpack.
py::dict as_dict(py::handle mapping) {
  if (PyDict_CheckExact(mapping.ptr())) return py::reinterpret_borrow<py::dict>(mapping);
  py::dict d;
  if (PyDict_Merge(d.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
  return d;
}

// The activation input of a call: the first positional input, else the keyword passed first.
struct CallInputs {
  py::tuple args;
  py::dict kwargs;

  CallInputs(py::handle module_args, py::handle module_kwargs)
      : args(py::tuple(py::reinterpret_borrow<py::object>(module_args))), kwargs(as_dict(module_kwargs)) {}
  CallInputs(py::tuple a, py::dict k) : args(std::move(a)), kwargs(std::move(k)) {}

  // Dicts iterate in insertion order, so a call such as f(x=t, mask=m) yields t. Once there is a
  // positional input, the keywords are not looked at.
  py::object activation(const char* caller) const {
    if (!args.empty()) return args[0];
    for (auto item : kwargs) return py::reinterpret_borrow<py::object>(item.second);
    throw py::type_error(std::string(caller) + ": the call has no positional or keyword input to take as activation");
  }
  at::Tensor activation_tensor(const char* caller) const { return as_tensor(activation(caller), "the activation input"); }

  // The same inputs with the activation replaced by `value`; every other input is the same object.
  CallInputs with_activation(py::handle value) const {
    // Builds a new tuple, because the original belongs to the caller and is needed again by the
    // next trial. The keyword dict is shared, since nothing in it changes.
    if (!args.empty()) {
      py::tuple a(args.size());
      a[0] = value;
      for (size_t i = 1; i < args.size(); ++i) a[i] = args[i];
      return {a, kwargs};
    }
    // Rebuilt in the same order, so the replaced entry stays first and a later activation() on the
    // result finds it again. scale_search relies on this when it scales the activation and then
    // passes the result to quantized_inputs.
    py::dict k;
    bool first = true;
    for (auto item : kwargs) {
      k[item.first] = first ? value : item.second;
      first = false;
    }
    return {args, k};
  }
};

// Runs the module under inference mode with every forward hook of its subtree suspended.
py::object call_without_hooks(py::handle module, const CallInputs& in) {
  // No autograd state is recorded for the run. Suspending the hooks also matters for re-entry: a
  // search hook registered on this module would otherwise be triggered by its own trial run and
  // recurse without end.
  c10::InferenceMode inference;
  ForwardHooksDisabled suspended(module);
  py::object out = module(*in.args, **in.kwargs);
  suspended.restore();  // a failing restore is reported, not swallowed
  return out;
}

// The activation fake-quantized when the settings ask for it.
CallInputs quantized_inputs(const CallInputs& in, const QuantSettings& qs) {
  // The copy holds references only, so the module then sees the caller's own activation object.
  if (!qs.quantize_input) return in;
  const at::Tensor act = in.activation_tensor("quantized_forward");
  at::Tensor fq;
  {
    // The mode covers just the quantization, which writes to a new tensor. The caller's activation
    // is left as it was and can serve the next trial.
    c10::InferenceMode inference;
    fq = fake_quantize(act, qs.dtype, qs.scheme, /*is_act=*/true, qs.group_size);
  }
  return in.with_activation(py::cast(fq));
}

// One scoring run: the weights read their rows of `group_rows` while the module runs.
at::Tensor run_with_group_rows(py::handle module, const CallInputs& in, const std::vector<at::Tensor>& weights,
                               const at::Tensor& group_rows) {
  // The guard is destroyed after the return value has been built, so the weights stay swapped for
  // the whole run and get their own storage back even when the module throws.
  GroupWeightSwap swap(weights, group_rows);
  return first_output(call_without_hooks(module, in));
}

// Quantizes the activation if asked, stacks and quantizes the weights as one group, runs the
// module on those rows, then writes the rows into the live weights. If the run throws, the write
// is not reached and the weights keep their values.
at::Tensor quantized_forward_impl(py::handle module, const CallInputs& in, const std::vector<at::Tensor>& weights,
                                  const QuantSettings& qs) {
  const CallInputs run_in = quantized_inputs(in, qs);
  at::Tensor q;
  {
    c10::InferenceMode inference;
    q = fake_quantize_group(weights, std::nullopt, qs.dtype, qs.scheme, qs.group_size);
  }
  at::Tensor out = run_with_group_rows(module, run_in, weights, q);
  // Callers of the public operation get the weights left fake-quantized, as they were run.
  c10::NoGradGuard no_grad;
  // o is the first row of the current weight in the stack. Weights of 4 and 6 rows take rows 0 to
  // 3 and 4 to 9, the same split the run used. Gradients are off because an in-place copy into a
  // leaf that requires grad would raise.
  int64_t o = 0;
  for (const at::Tensor& w : weights) {
    w.copy_(q.narrow(0, o, w.size(0)));
    o += w.size(0);
  }
  return out;
}

// Losses add up over the hook's calls: 2.0 from one batch and 0.5 from the next leave 2.5 under
// the same key. Float keys meet again because each call derives them by the same arithmetic from
// the same grid.
void add_loss(py::dict& entry, py::handle key, double loss) {
  py::object k = py::reinterpret_borrow<py::object>(key);
  if (entry.contains(k)) {
    entry[k] = py::float_(entry[k].cast<double>() + loss);
  } else {
    entry[k] = py::float_(loss);
  }
}

// An existing entry is the very dict held by loss_dict, so adding to it accumulates in place. A
// new dict is not yet stored; the searches do that at their end, so a first call that throws
// leaves no entry behind.
py::dict loss_entry(py::handle loss_dict, py::handle module_name) {
  py::object d = py::reinterpret_borrow<py::object>(loss_dict);
  if (d.contains(module_name)) return d[module_name].cast<py::dict>();
  return py::dict();
}

// One call of a smoothing-exponent search hook: no smoothing, then each exponent i / n_grid.
void scale_search(py::handle module, py::handle args, py::handle kwargs, py::handle output, py::handle module_name,
                  py::handle inp_stat_obj, py::handle target_weights, py::handle loss_dict, py::handle quant_dtype,
                  py::handle pbar, py::handle quant_scheme, int64_t n_grid, py::handle quant_group_size,
                  py::handle quantize_input) {
  c10::InferenceMode inference;
  py::dict entry = loss_entry(loss_dict, module_name);
  // Converted once here, ahead of the trials, since squared_error_sum compares in float32 anyway.
  const at::Tensor ref = first_output(output).to(at::kFloat);
  const QuantSettings qs = as_settings(quant_dtype, quant_scheme, quant_group_size, quantize_input);
  const std::vector<at::Tensor> weights = as_tensors(target_weights, "target_weights");
  const at::Tensor inp_stat = as_tensor(inp_stat_obj, "inp_stat");
  const CallInputs in(args, kwargs);

  // The live weights are never written: each trial runs on its own fake-quantized rows.
  {
    // The unsmoothed candidate goes under the key None, which apply_smoothing_scale reads as
    // "leave the group alone". It has to be added first: dict order is candidate order there, and
    // ties go to the earlier one, so smoothing must be strictly better to win.
    const CallInputs run_in = quantized_inputs(in, qs);
    const at::Tensor q = fake_quantize_group(weights, std::nullopt, qs.dtype, qs.scheme, qs.group_size);
    add_loss(entry, py::none(), squared_error_sum(run_with_group_rows(module, run_in, weights, q), ref));
  }

  // One statistic serves every exponent, because no trial changes the live weights.
  const at::Tensor w_stat = compute_weight_stat(weights, qs.group_size);
  for (int64_t i = 0; i < n_grid; ++i) {
    // With n_grid 20 the exponents run 0, 0.05, up to 0.95; 1 is not tried. Exponent 0 differs
    // from the None candidate: its raw factor is 1 / w_stat, which still rescales the channels by
    // their weights.
    const double alpha = static_cast<double>(i) / static_cast<double>(n_grid);
    const at::Tensor scale = compute_smoothing_scale(alpha, inp_stat, w_stat);
    py::object act_obj = in.activation("scale_search_hook");
    const at::Tensor act = as_tensor(act_obj, "the activation input");
    // Writing into a tensor shaped and typed like the activation keeps its element type. A plain
    // product with the float32 scale would promote a half-precision activation to float32.
    at::Tensor scaled = at::empty_like(act);
    // The activation is divided by the scale and the weight columns below are multiplied by it, so
    // without quantization the product would stay the same up to rounding. The [1, C] view
    // broadcasts over the last dimension: a [2, 7, C] input has feature c divided by scale[c].
    at::mul_out(scaled, act, scale.reciprocal().view({1, -1}));
    // The scaled activation is the trial's one copy: every other input is read, never written.
    const CallInputs trial = quantized_inputs(in.with_activation(py::cast(scaled)), qs);
    const at::Tensor q = fake_quantize_group(weights, scale, qs.dtype, qs.scheme, qs.group_size);
    add_loss(entry, py::float_(alpha), squared_error_sum(run_with_group_rows(module, trial, weights, q), ref));
  }

  // One step per hook call, however many candidates were scored.
  pbar.attr("update")();
  py::reinterpret_borrow<py::object>(loss_dict)[module_name] = entry;
}

// One call of a weight-clip search hook: ratios 1 - i / n_grid for i < int(max_shrink * n_grid).
void clip_search(py::handle m, py::handle args, py::handle kwargs, py::handle org_out, py::handle module_name,
                 py::handle loss_dict, py::handle pbar, py::handle quant_dtype, py::handle quant_scheme,
                 py::handle quant_group_size, int64_t n_grid, double max_shrink) {
  c10::InferenceMode inference;
  py::dict entry = loss_entry(loss_dict, module_name);
  py::object weight_obj = m.attr("weight");
  check(py::isinstance(weight_obj, py::module_::import("torch").attr("nn").attr("Parameter")));
  const at::Tensor w = as_tensor(weight_obj, "weight");
  const std::optional<int64_t> group_size = optional_int_arg(quant_group_size);
  const at::Tensor G = clip_grouped_view(w, group_size);
  const at::Tensor ref_max = clip_group_abs_max(w, group_size);  // once, from the unclipped weight
  // Kept in its own element type, unlike in scale_search, because mean_squared_error_f32 takes the
  // difference before converting to float32.
  const at::Tensor ref = first_output(org_out);
  const CallInputs in(args, kwargs);

  // The cast truncates. With max_shrink 0.5 and n_grid 20 there are 10 trials, with ratios from
  // 1.0 down to 0.55; 0.5 itself is not reached. A product below 1 gives no trial, and an empty
  // entry is still stored for a new module.
  const auto trials = static_cast<int64_t>(max_shrink * static_cast<double>(n_grid));
  // Read once, and only when a trial runs; a bad scheme is reported before a bad dtype.
  std::optional<QScheme> scheme;
  std::optional<QDtype> q_dtype;
  if (trials > 0) {
    scheme = quant_scheme_arg(quant_scheme);
    q_dtype = quant_dtype_arg(quant_dtype);
  }
  for (int64_t i = 0; i < trials; ++i) {
    // The first ratio is 1.0, where each group is clamped to its own largest magnitude and so
    // stays unchanged. That makes the unclipped weight one of the candidates.
    const double ratio = 1.0 - static_cast<double>(i) / static_cast<double>(n_grid);
    const at::Tensor bound = ref_max * ratio;
    // The bound is [groups, 1] and broadcasts over the values of each group. The result goes back
    // to the weight's own shape, which the swap below requires.
    const at::Tensor clamped = at::clamp(G, bound.neg(), bound).reshape(w.sizes());
    const at::Tensor q = fake_quantize(clamped, *q_dtype, *scheme, /*is_act=*/false, group_size).contiguous();
    // Declared outside the block so that the weight has its storage back before the output is
    // scored.
    at::Tensor out;
    {
      GroupWeightSwap swap(w, q);  // the weight is back as it was, also when the run fails
      out = first_output(call_without_hooks(m, in));
    }
    // Each call adds a mean, not a sum, so calls with different numbers of output elements weigh
    // the same.
    add_loss(entry, py::float_(ratio), mean_squared_error_f32(out, ref));
  }

  pbar.attr("update")();
  py::reinterpret_borrow<py::object>(loss_dict)[module_name] = entry;
}

// functools.partial of `hook` over the configuration, so the returned hook takes exactly
// its four declared parameters and the interpreter's GC sees what it holds.
py::object bind_hook(const py::object& hook, const py::dict& config) {
  // The keys of config become keyword arguments, so they must match the keyword-only names of the
  // hook exactly. A mismatch shows up only when the hook is called.
  return py::module_::import("functools").attr("partial")(hook, **config);
}

// Used only in warnings, where the module name is optional.
std::string group_label(py::handle module_name) {
  return module_name.is_none() ? std::string("a smoothing group") : py::str(module_name).cast<std::string>();
}

}  // namespace

// Inside each lambda, a[i] is the i-th parameter of the list declared above it. Reordering or
// inserting a parameter means renumbering the indices in its body.
void register_searches(py::module_& m) {
  const py::object none = py::none();

  m.attr("quantized_forward") = flex_function(
      "quantized_forward",
      {{"module"}, {"module_args"}, {"module_kwargs"}, {"target_weights"}, {"quant_dtype"}, {"quant_group_size"},
       {"quantize_input"}, {"quant_scheme"}},
      [](Bound& a) {
        // as_settings takes dtype, scheme, group size and the input flag, which is not the order
        // of the declared list, hence the jumping indices.
        const QuantSettings qs = as_settings(a[4], a[7], a[5], a[6]);
        const CallInputs in(a[1], a[2]);
        return py::cast(quantized_forward_impl(a[0], in, as_tensors(a[3], "target_weights"), qs));
      });

  m.attr("compute_quantization_loss") = flex_function(
      "compute_quantization_loss",
      {{"module"}, {"module_args"}, {"module_kwargs"}, {"org_out"}, {"target_weights"}, {"quantize_input"},
       {"quant_dtype"}, {"quant_group_size"}, {"quant_scheme"}},
      [](Bound& a) {
        const QuantSettings qs = as_settings(a[6], a[8], a[7], a[5]);
        const CallInputs in(a[1], a[2]);
        // This goes through the same path as quantized_forward, so the weights are left
        // fake-quantized afterwards. A further call on them starts from those values, not from the
        // original ones.
        const at::Tensor out = quantized_forward_impl(a[0], in, as_tensors(a[4], "target_weights"), qs);
        // org_out must be a tensor; a tuple is unwrapped only for the module's own output.
        return py::float_(squared_error_sum(out, as_tensor(a[3], "org_out")));
      });

  m.attr("compute_weight_stat") =
      flex_function("compute_weight_stat", {{"target_weights"}, {"quant_group_size"}}, [](Bound& a) {
        return py::cast(compute_weight_stat(as_tensors(a[0], "target_weights"), optional_int_arg(a[1])));
      });

  m.attr("compute_smoothing_scale") = flex_function(
      "compute_smoothing_scale", {{"smoothing_alpha"}, {"inp_stat"}, {"w_stat"}}, [](Bound& a) {
        return py::cast(
            compute_smoothing_scale(a[0].cast<double>(), as_tensor(a[1], "inp_stat"), as_tensor(a[2], "w_stat")));
      });

  m.attr("scale_inputs_and_weights") = flex_function(
      "scale_inputs_and_weights", {{"module_args"}, {"module_kwargs"}, {"target_weights"}, {"smoothing_scale"}},
      [](Bound& a) {
        const CallInputs in(a[0], a[1]);
        const at::Tensor act = in.activation_tensor("scale_inputs_and_weights");
        const at::Tensor scale = as_tensor(a[3], "smoothing_scale");
        const std::vector<at::Tensor> weights = as_tensors(a[2], "target_weights");
        c10::NoGradGuard no_grad;
        // Writes into the caller's activation and weights, with gradients off so that parameters
        // accept it. The scale must already be on the activation's device, while each weight gets
        // it moved to its own.
        act.mul_(scale.reciprocal().view({1, -1}));
        for (const at::Tensor& w : weights) w.mul_(scale.to(w.device()).view({1, -1}));
        return py::none();
      });

  m.attr("make_scale_search_hook") = flex_function(
      "make_scale_search_hook",
      {{"module_name"}, {"inp_stat"}, {"target_weights"}, {"loss_dict"}, {"quant_dtype"}, {"pbar"}, {"quant_scheme"},
       {"n_grid", py::int_(20)}, {"quant_group_size", none}, {"quantize_input", py::bool_(false)}},
      [](Bound& a) {
        // The four positional parameters are those PyTorch passes to a forward hook registered
        // with kwargs. The rest is keyword-only, so a bound setting cannot be displaced by a
        // positional argument.
        py::cpp_function hook(
            [](py::object module, py::object args, py::object kwargs, py::object output, py::object module_name,
               py::object inp_stat, py::object target_weights, py::object loss_dict, py::object quant_dtype,
               py::object pbar, py::object quant_scheme, int64_t n_grid, py::object quant_group_size,
               py::object quantize_input) {
              scale_search(module, args, kwargs, output, module_name, inp_stat, target_weights, loss_dict,
                           quant_dtype, pbar, quant_scheme, n_grid, quant_group_size, quantize_input);
            },
            py::name("scale_search_hook"), py::arg("module"), py::arg("args"), py::arg("kwargs"), py::arg("output"),
            py::kw_only(), py::arg("module_name"), py::arg("inp_stat"), py::arg("target_weights"),
            py::arg("loss_dict"), py::arg("quant_dtype"), py::arg("pbar"), py::arg("quant_scheme"),
            py::arg("n_grid"), py::arg("quant_group_size"), py::arg("quantize_input"));
        py::dict config;
        // Must stay in the order of the declared parameters, since a[i] is paired with names[i].
        const char* names[] = {"module_name", "inp_stat",     "target_weights", "loss_dict",        "quant_dtype",
                               "pbar",        "quant_scheme", "n_grid",         "quant_group_size", "quantize_input"};
        for (size_t i = 0; i < std::size(names); ++i) config[names[i]] = a[i];
        return bind_hook(hook, config);
      });

  m.attr("apply_smoothing_scale") = flex_function(
      "apply_smoothing_scale",
      {{"loss_dict_per_module"}, {"inp_stat"}, {"pre_act_params"}, {"post_act_params"}, {"quant_group_size", none},
       {"module_name", none}},
      [](Bound& a) {
        // A module that no calibration batch reached (an expert without tokens) has no losses.
        if (a[0].is_none()) {
          log_warning("No calibration batch reached " + group_label(a[5]) +
                      "; its smoothing group is left unsmoothed.");
          return py::none();
        }
        // Keys and losses stay parallel and in insertion order, so the index chosen from the
        // losses also picks the key.
        std::vector<py::object> keys;
        std::vector<double> losses;
        for (auto item : py::reinterpret_borrow<py::object>(a[0]).attr("items")()) {
          auto kv = item.cast<py::tuple>();
          keys.push_back(kv[0]);
          losses.push_back(kv[1].cast<double>());
        }
        if (keys.empty()) throw py::value_error("apply_smoothing_scale: loss_dict_per_module is empty");
        const size_t best = select_lowest_loss(losses);
        // Only the first candidate can win with a non-finite loss: nothing is strictly below it.
        if (!std::isfinite(losses[best])) {
          // Losses of NaN and 3.0 select the NaN, and the message blames the first candidate; with
          // inf and 3.0 the finite one wins and this branch is skipped. When no loss is finite,
          // the wording says so.
          const bool none_finite = std::none_of(losses.begin(), losses.end(), [](double v) { return std::isfinite(v); });
          log_warning((none_finite ? "Every smoothing candidate of " : "The first smoothing candidate of ") +
                      group_label(a[5]) + " scored a non-finite loss; the group is left unsmoothed.");
          return py::none();
        }
        // The unsmoothed candidate won, so the parameters are not touched.
        if (keys[best].is_none()) return py::none();

        const at::Tensor inp_stat = as_tensor(a[1], "inp_stat");
        const std::vector<at::Tensor> pre = as_tensors(a[2], "pre_act_params");
        const std::vector<at::Tensor> post = as_tensors(a[3], "post_act_params");
        // loss_dict keeps exponents, not scales, so the scale is computed again. It matches the
        // trial's only if post_act_params are the weights the search scored, still unchanged, and
        // the same inp_stat and group size are given.
        const at::Tensor w_stat = compute_weight_stat(post, optional_int_arg(a[4])).to(inp_stat.device());
        // The fold divides the producers and multiplies the readers, in place. Applying it twice
        // would scale twice.
        fold_smoothing_scale(pre, post, compute_smoothing_scale(keys[best].cast<double>(), inp_stat, w_stat));
        return py::none();
      });

  m.attr("make_clip_search_hook") = flex_function(
      "make_clip_search_hook",
      {{"module_name"}, {"loss_dict"}, {"pbar"}, {"quant_dtype"}, {"quant_scheme"}, {"quant_group_size", none},
       {"n_grid", py::int_(20)}, {"max_shrink", py::float_(0.5)}},
      [](Bound& a) {
        // Same layout as the scale search hook: four positional parameters for PyTorch, and the
        // configuration by keyword only.
        py::cpp_function hook(
            [](py::object m, py::object args, py::object kwargs, py::object org_out, py::object module_name,
               py::object loss_dict, py::object pbar, py::object quant_dtype, py::object quant_scheme,
               py::object quant_group_size, int64_t n_grid, double max_shrink) {
              clip_search(m, args, kwargs, org_out, module_name, loss_dict, pbar, quant_dtype, quant_scheme,
                          quant_group_size, n_grid, max_shrink);
            },
            py::name("clip_search_hook"), py::arg("m"), py::arg("args"), py::arg("kwargs"), py::arg("org_out"),
            py::kw_only(), py::arg("module_name"), py::arg("loss_dict"), py::arg("pbar"), py::arg("quant_dtype"),
            py::arg("quant_scheme"), py::arg("quant_group_size"), py::arg("n_grid"), py::arg("max_shrink"));
        py::dict config;
        // Paired by index with the parameters declared above, so both lists must change together.
        const char* names[] = {"module_name",  "loss_dict",        "pbar",   "quant_dtype",
                               "quant_scheme", "quant_group_size", "n_grid", "max_shrink"};
        for (size_t i = 0; i < std::size(names); ++i) config[names[i]] = a[i];
        return bind_hook(hook, config);
      });

  m.attr("apply_weight_clip") = flex_function(
      "apply_weight_clip", {{"clip_val"}, {"target_param"}, {"quant_group_size"}}, [](Bound& a) {
        // This is another handle to the same tensor, so the in-place clamp reaches the parameter
        // held by Python.
        at::Tensor target = as_tensor(a[1], "target_param");
        const std::optional<int64_t> group_size = optional_int_arg(a[2]);
        // A tensor can carry one bound per clip group, such as [groups, 1]; anything else is cast
        // to a single number used for all groups.
        if (THPVariable_Check(a[0].ptr())) {
          apply_weight_clip(THPVariable_Unpack(a[0].ptr()), target, group_size);
        } else {
          apply_weight_clip(a[0].cast<double>(), target, group_size);
        }
        return py::none();
      });
}

}  // namespace quarn
