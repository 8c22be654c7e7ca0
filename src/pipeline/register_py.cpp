#include "core/registry.h"
#include "pipeline/stages.h"

namespace quarn {
void register_stage_frame(py::module_& m) { pipeline::define_stage_protocol(); }

// The builder comes last: its defaults and methods name the stage classes.
void register_pipeline(py::module_& m) {
  pipeline::define_frame_stages();
  pipeline::define_loader_stage();
  pipeline::define_stats_stage();
  pipeline::define_quantize_stages();
  pipeline::define_smoothing_stages();
  pipeline::define_clip_stage();
  pipeline::define_builder();
}
}  // namespace quarn
