// Start-up step 3: the exception classes, root first.
#include "core/registry.h"

namespace quarn {
namespace {

// prefix goes in front of the detail text; a null prefix marks a class whose message is fixed.
struct ExceptionSpec {
  const char* name;
  const char* prefix;
};

// Index order equals ErrorKind's.
constexpr ExceptionSpec kExceptions[] = {
    {"QuarnException", ""},
    {"ModelConfigError", "Invalid Model Configuration: "},
    {"DatasetConfigError", "Invalid Dataset Configuration: "},
    {"NotSupportedError", "Not Supported: "},
    {"NotFoundError", "Not Found: "},
    {"ValidateStageError", "Can't optimize the given model: "},
    {"QuantizationError", "Quantization Failed: "},
    {"BatchSizeNotFoundError", nullptr},  // fixed message
    {"DatasetBatchingError",
     "Some samples in the calib dataset cannot be combined into a batch. To perform batched inference, ensure that "
     "all samples in your dataset are compatible for batching.Alternatively, set the dataset batch size to 1 for "
     "processing samples individually. \n"},
    {"InsufficientMemoryError", "OOM: "},
};
// Catches an entry missing from either list, but not two swapped ones; the order must be kept by
// hand.
static_assert(std::size(kExceptions) == static_cast<size_t>(ErrorKind::InsufficientMemory) + 1);

constexpr const char* kBatchSizeNotFound = "Could not find the optimal batch size.";

// Formats like an f-string, so None becomes "None" and QuantizationError() reads "Quantization
// Failed: None". When formatting fails, the result is null with the Python error still set, so
// callers must test it before use.
py::str detail_text(py::handle detail) {
  if (py::isinstance<py::str>(detail)) return py::reinterpret_borrow<py::str>(detail);
  return py::reinterpret_steal<py::str>(PyObject_Format(detail.ptr(), py::str("").ptr()));
}

}  // namespace

const char* exception_class_name(ErrorKind kind) { return kExceptions[static_cast<size_t>(kind)].name; }

void register_exceptions(py::module_& m) {
  py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
  ClassBuilder("QuarnException", {exception})
      .def_init_flex({{"self"}, {"detail", py::none()}},
                     [](Bound& a) {
                       py::str text = detail_text(a[1]);
                       if (!text) throw py::error_already_set();
                       py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__")(a[0], text);
                       return py::none();
                     })
      .build();

  // Starts at 1 because the root is already built above, and each class here looks it up as its
  // base.
  for (size_t i = 1; i < std::size(kExceptions); ++i) {
    const ExceptionSpec entry = kExceptions[i];
    ClassBuilder builder(entry.name, {mod_attr("QuarnException")});
    if (entry.prefix == nullptr) {
      // Accepts whatever arguments are given and ignores them, so the message is the same for each
      // instance.
      builder.def_init([](py::object self, py::args, py::kwargs) {
        mod_attr("QuarnException").attr("__init__")(self, kBatchSizeNotFound);
      });
    } else {
      // Points at a string literal, so the lambda can keep it after the loop's copy of the entry
      // is gone.
      const char* prefix = entry.prefix;
      builder.def_init_flex({{"self"}, {"detail", py::none()}}, [prefix](Bound& a) {
        py::str text = detail_text(a[1]);
        if (!text) throw py::error_already_set();
        mod_attr("QuarnException").attr("__init__")(a[0], py::str(prefix) + text);
        return py::none();
      });
    }
    builder.build();
  }

  // An unknown quantization method: refused like other unsupported options, and still a
  // KeyError for callers that caught the selection table's lookup error. The text is
  // shown as given, not quoted as KeyError quotes its key.
  py::object base_exception = py::reinterpret_borrow<py::object>(PyExc_BaseException);
  // Comes after the loop because NotSupportedError must exist. As the first base it supplies
  // __init__, so the text still begins with "Not Supported: ".
  ClassBuilder("UnknownMethodError",
               {mod_attr("NotSupportedError"), py::reinterpret_borrow<py::object>(PyExc_KeyError)})
      .attr("__str__", base_exception.attr("__str__"))
      .build();
}

}  // namespace quarn
