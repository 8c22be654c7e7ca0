// Statistic hook factories and the layer-input capture hook. Each factory returns
// functools.partial objects over stateless functions, so the shared dictionaries
// stay visible to the garbage collector.
#include "calib/module_utils.h"
#include "calib/stats.h"
#include "core/registry.h"

namespace quarn {
namespace {

// partial(fn, *bound) named `name`: callers and reprs see the hook's own name.
py::object bind_partial(const py::cpp_function& fn, const char* name, const py::tuple& bound) {
  // The bound values fill the leading positions of fn, so their order must be that of its first
  // parameters. A partial accepts new attributes but has no __name__ until it is set here.
  py::object partial = py::module_::import("functools").attr("partial")(fn, *bound);
  partial.attr("__name__") = name;
  partial.attr("__qualname__") = name;
  return partial;
}

// The statistic is a template argument, so the function carries no state and its dictionary comes
// in through the partial. The last three parameters are those PyTorch passes to a plain forward
// hook: module, positional inputs and output.
template <InputStat S>
void record_input(py::object stats, py::object dim, py::object name, py::object /*module*/, py::object in_t_tup,
                  py::object /*out_t*/) {
  py::object first = in_t_tup[py::int_(0)];  // IndexError when the module got no positional input
  const int64_t d = dim.cast<int64_t>();
  std::optional<at::Tensor> current = reduce_abs_input(first.cast<at::Tensor>(), d, S);
  if (!current) return;  // no rows: the statistic stays as it was

  // A single lookup serves both as the test for a first call and as the read of the stored value.
  PyObject* stored = PyObject_GetItem(stats.ptr(), name.ptr());
  if (stored == nullptr) {
    // Only a missing key means that nothing is stored yet. Another error, such as an unhashable
    // name, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    stats[name] = py::cast(*current);
    return;
  }
  // PyObject_GetItem returns a new reference, which is taken over here so that it is released.
  at::Tensor previous = py::reinterpret_steal<py::object>(stored).cast<at::Tensor>();
  // For Mean, d also selects the axis of the stacked pair. With d = 0, a channel seeing 4, 2 and
  // then 1 is stored as 4, then 3, then 2.
  stats[name] = py::cast(combine_input_stat(previous, *current, d, S));
}

// Works in two stages: the factory fixes the dictionary and dimension, and the returned make_hook
// takes a name and gives the hook that records under it. One factory call can therefore serve many
// modules sharing one dictionary.
template <InputStat S>
py::object stat_hook_factory(py::handle stats, py::handle dim) {
  constexpr const char* hook_name = S == InputStat::Max ? "record_max_input" : "record_mean_input";
  py::cpp_function make_hook(
      [](py::object stats, py::object dim, py::object name) {
        py::cpp_function record(&record_input<S>, py::arg("stats"), py::arg("dim"), py::arg("name"), py::arg("_"),
                                py::arg("in_t_tup"), py::arg("out_t"), py::name(hook_name));
        return bind_partial(record, hook_name, py::make_tuple(stats, dim, name));
      },
      py::arg("stats"), py::arg("dim"), py::arg("name"), py::name("make_hook"));
  return bind_partial(make_hook, "make_hook", py::make_tuple(stats, dim));
}

// A tensor already on the CPU is not copied by to(), so the result shares its storage and sees
// later in-place changes.
py::object to_host(py::handle t) { return t.attr("detach")().attr("to")("cpu"); }

void capture_layer_inputs(py::object args_dict, py::object kwargs_dict, py::object name, py::object /*m*/,
                          py::object args, py::object kwargs, py::object /*y*/) {
  // A name may be captured only once, so both dictionaries are checked before either is written.
  // With assertions disabled, a second call replaces the first capture.
  for (py::handle captured : {args_dict, kwargs_dict}) {
    if (assertions_enabled() && captured.contains(name)) {
      // The AssertionError carries the name itself as its value.
      PyErr_SetObject(PyExc_AssertionError, name.ptr());
      throw py::error_already_set();
    }
  }
  py::list positional;
  // Each positional input must offer detach(); a None among them raises AttributeError. Keyword
  // values are more lenient and pass through unchanged unless they are tensors.
  for (py::handle a : args) positional.append(to_host(a));
  args_dict[name] = positional;

  py::object tensor_type = py::module_::import("torch").attr("Tensor");
  py::dict keyword;
  for (py::handle item : kwargs.attr("items")()) {
    py::object key = item[py::int_(0)], value = item[py::int_(1)];
    keyword[key] = py::isinstance(value, tensor_type) ? to_host(value) : value;
  }
  kwargs_dict[name] = keyword;
}

// Same two stages as the statistic hooks, with both dictionaries bound first and the name second.
// The hook takes keyword inputs as well, so it fits a registration that passes kwargs.
py::object layer_input_capture_hook_factory(py::handle args_dict, py::handle kwargs_dict) {
  py::cpp_function make_hook(
      [](py::object args_dict, py::object kwargs_dict, py::object name) {
        py::cpp_function capture(&capture_layer_inputs, py::arg("args_dict"), py::arg("kwargs_dict"), py::arg("name"),
                                 py::arg("m"), py::arg("args"), py::arg("kwargs"), py::arg("y"),
                                 py::name("capture_layer_inputs"));
        return bind_partial(capture, "capture_layer_inputs", py::make_tuple(args_dict, kwargs_dict, name));
      },
      py::arg("args_dict"), py::arg("kwargs_dict"), py::arg("name"), py::name("make_hook"));
  return bind_partial(make_hook, "make_hook", py::make_tuple(args_dict, kwargs_dict));
}

}  // namespace

py::object max_input_stat_hook_factory(py::handle max_input_stats, py::handle dim) {
  return stat_hook_factory<InputStat::Max>(max_input_stats, dim);
}

py::object mean_input_stat_hook_factory(py::handle mean_input_stats, py::handle dim) {
  return stat_hook_factory<InputStat::Mean>(mean_input_stats, dim);
}

void register_stat_hooks(py::module_& m) {
  m.attr("max_input_stat_hook_factory") =
      flex_function("max_input_stat_hook_factory", {{"max_input_stats"}, {"dim", py::int_(-1)}},
                    [](Bound& a) { return max_input_stat_hook_factory(a[0], a[1]); });
  m.attr("mean_input_stat_hook_factory") =
      flex_function("mean_input_stat_hook_factory", {{"mean_input_stats"}, {"dim", py::int_(-1)}},
                    [](Bound& a) { return mean_input_stat_hook_factory(a[0], a[1]); });
  m.attr("layer_input_capture_hook_factory") =
      flex_function("layer_input_capture_hook_factory", {{"args_dict"}, {"kwargs_dict"}},
                    [](Bound& a) { return layer_input_capture_hook_factory(a[0], a[1]); });
}

}  // namespace quarn
