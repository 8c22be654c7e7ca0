"""Tiny random-weight checkpoints for tests: 2 layers, hidden 128, intermediate 256."""
import os

import torch
import transformers
from tokenizers import Tokenizer, models, pre_tokenizers

VOCAB = 256
WORDS = ["<unk>", "<s>", "</s>", "<pad>"] + [f"w{i}" for i in range(VOCAB - 4)]

COMMON = dict(
    hidden_size=128,
    intermediate_size=256,
    num_hidden_layers=2,
    num_attention_heads=4,
    num_key_value_heads=2,
    vocab_size=VOCAB,
    max_position_embeddings=128,
    bos_token_id=1,
    eos_token_id=2,
    pad_token_id=3,
)


def make_tokenizer():
    tok = Tokenizer(models.WordLevel({w: i for i, w in enumerate(WORDS)}, unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    return transformers.PreTrainedTokenizerFast(
        tokenizer_object=tok, unk_token="<unk>", bos_token="<s>", eos_token="</s>", pad_token="<pad>"
    )


def llama_config(**overrides):
    return transformers.LlamaConfig(**{**COMMON, **overrides})


def qwen2_vl_config():
    # mrope sections sum to head_dim / 2 (128 / 4 heads / 2).
    text = dict(COMMON, rope_scaling={"type": "mrope", "mrope_section": [4, 6, 6]})
    vision = dict(depth=1, embed_dim=32, hidden_size=128, num_heads=2, mlp_ratio=2)
    token_ids = {k: COMMON[k] for k in ("vocab_size", "bos_token_id", "eos_token_id", "pad_token_id")}
    return transformers.Qwen2VLConfig(
        text_config=text, vision_config=vision, architectures=["Qwen2VLForConditionalGeneration"], **token_ids
    )


def save_model(config, path, model_cls=None, dtype=torch.float32, seed=0, random_biases=False):
    """Builds a random model from `config`, saves it with a tokenizer under `path`, returns `path`.
    transformers zeroes biases; `random_biases` fills them so that a dropped or altered bias shows."""
    torch.manual_seed(seed)
    model = (model_cls(config) if model_cls else transformers.AutoModelForCausalLM.from_config(config)).to(dtype)
    if random_biases:
        with torch.no_grad():
            for name, p in model.named_parameters():
                if name.endswith(".bias"):
                    p.normal_(std=0.5)
    model.save_pretrained(path)
    make_tokenizer().save_pretrained(path)
    return str(path)


def calib_samples(n=8, seq_len=16, seed=0):
    """Tokenizer-output samples (BatchEncoding) of equal length."""
    g = torch.Generator().manual_seed(seed)
    tok = make_tokenizer()
    texts = [" ".join(f"w{int(i)}" for i in torch.randint(0, VOCAB - 4, (seq_len,), generator=g)) for _ in range(n)]
    out = []
    for text in texts:
        enc = tok(text, return_tensors="pt")
        out.append(transformers.BatchEncoding({k: v[0] for k, v in enc.items() if k != "token_type_ids"}))
    return out
