// Architecture names of a checkpoint configuration's first `architectures` entry and
// the factory class (a quarn_core attribute) that describes that model's layout.
#pragma once

namespace quarn {

struct ArchitectureAdapter {
  const char* architecture;   // compared exactly, case included
  const char* factory_class;  // a ModelHookFactory subclass bound at start-up
};

// The order is the public iteration order of ARCHITECTURE_ADAPTERS: families that come
// later put their rows at their place in it, Qwen2-VL staying last.
inline constexpr ArchitectureAdapter kArchitectureAdapters[] = {
    {"LlamaForCausalLM", "LlamaModelHookFactory"},
    {"MistralForCausalLM", "LlamaModelHookFactory"},
    {"Qwen2ForCausalLM", "LlamaModelHookFactory"},
    {"SolarForCausalLM", "LlamaModelHookFactory"},
    {"CohereForCausalLM", "CohereModelHookFactory"},
    {"ExaoneForCausalLM", "ExaoneModelHookFactory"},
    {"Gemma2ForCausalLM", "Gemma2ModelHookFactory"},
    {"MixtralForCausalLM", "MixtralModelHookFactory"},
    {"MPTForCausalLM", "MptModelHookFactory"},
    {"MptForCausalLM", "MptModelHookFactory"},
    {"Phi3ForCausalLM", "Phi3ModelHookFactory"},
    {"ArcticForCausalLM", "ArcticModelHookFactory"},
    {"Qwen2VLForConditionalGeneration", "LlamaModelHookFactory"},
};

}  // namespace quarn
