// Class definitions of the pipeline, in the order start-up binds them.
#pragma once

namespace quarn::pipeline {
void define_stage_protocol();  // Stage, SequentialStage
void define_frame_stages();    // DevicePlacementStage, ReplaceModulesStage
void define_loader_stage();    // CalibrationLoaderStage
void define_stats_stage();     // ActivationStatsStage
void define_quantize_stages(); // QuantizeStage, UncalibratedQuantizeStage, CalibratedQuantizeStage
void define_smoothing_stages();// StaticSmoothingStage, DynamicSmoothingStage
void define_clip_stage();      // WeightClipStage
void define_builder();         // PipelineBuilder
}  // namespace quarn::pipeline
