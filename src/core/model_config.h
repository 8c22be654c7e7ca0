// Reading a pretrained model's configuration the way the platform's own versions write it.
#pragma once
#include <ATen/ATen.h>

#include <optional>

#include "core/pyclass.h"

namespace quarn {

// transformers 4.56 renamed the configuration's `torch_dtype` to `dtype`; the old name
// still reads, with a deprecation warning. Either may be absent or none.
py::object config_dtype(py::handle config);

// A floating-point torch.dtype, or its name ("bfloat16"), as a scalar type; nullopt for
// anything else ("auto", None, an integer type).
std::optional<at::ScalarType> floating_dtype(py::handle value);

// The floating-point element type of a loaded model: its configuration's (a torch.dtype
// or its name), else that of its first floating-point parameter, else float32.
at::ScalarType model_element_type(py::handle model);

}  // namespace quarn
