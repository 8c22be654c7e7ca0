"""A small stand-in for the Exaone checkpoints' own modelling code (transformers has no
Exaone class): the published layout and call pattern, copied into test checkpoints with an
auto_map so that it loads only as trusted remote code."""
