import os

# Tests run on the CPU; keep the thread count modest so two test processes share a 2-core box.
os.environ.setdefault("OMP_NUM_THREADS", "2")
