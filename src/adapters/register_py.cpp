#include "adapters/family.h"
#include "core/registry.h"

namespace quarn {

void register_adapter_interfaces(py::module_& m) { bind_adapter_interfaces(); }

// Families in class-creation order: Phi3, Mpt, Mixtral, Llama, Gemma2, Exaone, Cohere, Arctic.
void register_adapter_families(py::module_& m) {
  bind_phi3_family();
  bind_mpt_family();
  bind_mixtral_family();
  bind_llama_family();
  bind_gemma2_family();
  bind_exaone_family();
  bind_cohere_family();
  bind_arctic_family();
}

}  // namespace quarn
