"""The architecture table as a whole: its 13 names in their order, each mapped to its family's factory,
and each factory building its family's hooks from a tiny configuration of that family."""
import pytest
import torch
import transformers

import quarn_core as qc
import tiny_models
from exaone_model.configuration_exaone import ExaoneConfig

C = tiny_models.COMMON


def relabelled_llama(arch):
    return lambda: tiny_models.llama_config(architectures=[arch])


def exaone_config():
    fields = {k: v for k, v in C.items() if k != "num_hidden_layers"}
    return ExaoneConfig(num_layers=C["num_hidden_layers"], architectures=["ExaoneForCausalLM"], **fields)


def mpt_config(arch):
    return lambda: transformers.MptConfig(d_model=128, n_heads=4, n_layers=2, expansion_ratio=2, max_seq_len=128,
                                          vocab_size=C["vocab_size"], architectures=[arch])


def arctic_config():
    # Read at call time: the class comes with the family.
    return qc.ArcticConfig(**C, num_local_experts=4, architectures=["ArcticForCausalLM"])


# (architecture, family, block prefix, tiny configuration), in the table's order.
TABLE = [
    ("LlamaForCausalLM", "Llama", "model.layers.", relabelled_llama("LlamaForCausalLM")),
    ("MistralForCausalLM", "Llama", "model.layers.",
     lambda: transformers.MistralConfig(**C, architectures=["MistralForCausalLM"])),
    ("Qwen2ForCausalLM", "Llama", "model.layers.",
     lambda: transformers.Qwen2Config(**C, architectures=["Qwen2ForCausalLM"])),
    ("SolarForCausalLM", "Llama", "model.layers.", relabelled_llama("SolarForCausalLM")),
    ("CohereForCausalLM", "Cohere", "model.layers.",
     lambda: transformers.CohereConfig(**C, architectures=["CohereForCausalLM"])),
    ("ExaoneForCausalLM", "Exaone", "transformer.h.", exaone_config),
    ("Gemma2ForCausalLM", "Gemma2", "model.layers.",
     lambda: transformers.Gemma2Config(**C, head_dim=32, architectures=["Gemma2ForCausalLM"])),
    ("MixtralForCausalLM", "Mixtral", "model.layers.",
     lambda: transformers.MixtralConfig(**C, num_local_experts=4, architectures=["MixtralForCausalLM"])),
    ("MPTForCausalLM", "Mpt", "transformer.blocks.", mpt_config("MPTForCausalLM")),
    ("MptForCausalLM", "Mpt", "transformer.blocks.", mpt_config("MptForCausalLM")),
    ("Phi3ForCausalLM", "Phi3", "model.layers.",
     lambda: transformers.Phi3Config(**C, architectures=["Phi3ForCausalLM"])),
    ("ArcticForCausalLM", "Arctic", "model.layers.", arctic_config),
    ("Qwen2VLForConditionalGeneration", "Llama", "model.language_model.layers.", tiny_models.qwen2_vl_config),
]

# Arctic offers only the model hook and the per-tensor quant hook.
CREATORS = {"create_model_hook": "ModelHook", "create_per_tensor_quant_hook": "PerTensorQuantHook",
            "create_per_channel_quant_hook": "PerChannelQuantHook",
            "create_static_smoothing_hook": "StaticSmoothingHook",
            "create_dynamic_smoothing_hook": "DynamicSmoothingHook"}
ARCTIC_CREATORS = ["create_model_hook", "create_per_tensor_quant_hook"]


def test_table_has_its_13_rows_in_order():
    table = qc.ARCHITECTURE_ADAPTERS
    assert list(table) == [arch for arch, *_ in TABLE]
    assert {arch: table[arch].__name__ for arch in table} == {
        arch: f"{family}ModelHookFactory" for arch, family, *_ in TABLE}
    assert len(set(table.values())) == 8
    assert table["MPTForCausalLM"] is table["MptForCausalLM"]


def test_table_keys_are_exact():
    table = qc.ARCHITECTURE_ADAPTERS
    for arch in table:
        for other in (arch.lower(), arch.upper(), f" {arch}", f"{arch} "):
            assert other not in table
    assert all(isinstance(f, type) and issubclass(f, qc.ModelHookFactory) for f in table.values())


@pytest.mark.parametrize("arch,family,prefix,make_config", TABLE, ids=[row[0] for row in TABLE])
def test_each_factory_builds_its_family_hooks(arch, family, prefix, make_config):
    config = make_config()
    config.architectures = [arch]  # Qwen2VLConfig drops the keyword
    factory = qc.create_model_hook_factory(config)
    assert type(factory) is qc.ARCHITECTURE_ADAPTERS[arch] is getattr(qc, f"{family}ModelHookFactory")
    assert factory.model_config is config
    assert (factory.num_tf_blocks, factory.tf_block_prefix) == (2, prefix)
    creators = ARCTIC_CREATORS if family == "Arctic" else list(CREATORS)
    for op in creators:
        hook = getattr(factory, op)()
        assert isinstance(hook, getattr(qc, family + CREATORS[op])), op
        assert (hook.num_tf_blocks, hook.tf_block_prefix) == (2, prefix), op
    blocks = {f"{prefix}{i}." for i in range(2)}
    groups = factory.create_per_tensor_quant_hook().quant_target_groups
    names = [x for g in groups for x in g.target_layer_names]
    assert names and all(any(x.startswith(b) for b in blocks) for x in names)
    assert {x.split(".", prefix.count(".") + 1)[-1] for x in names if x.startswith(f"{prefix}0.")} == {
        x.split(".", prefix.count(".") + 1)[-1] for x in names if x.startswith(f"{prefix}1.")}
    model_hook = factory.create_model_hook()
    assert torch.nn.Linear in model_hook.inspect_module_types
