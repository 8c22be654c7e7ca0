// Per-block CPU offload: the hook that swaps decoder blocks in and out around their
// forward passes, and the scope that chains one hook per block.
#include "calib/placement.h"
#include "core/registry.h"

namespace quarn {
namespace {

py::module_ torch_module() { return py::module_::import("torch"); }

bool is_cuda(py::handle device) {
  return torch_module().attr("device")(device).attr("type").cast<std::string>() == "cuda";
}

// Every CUDA stream and event call of the offload path. A hook has a copy stream only
// for a CUDA device; elsewhere blocks move synchronously and none of this runs.
namespace cuda_copy {

bool enabled(py::handle hook) { return !hook.attr("prev_d2h_stream").is_none(); }

void create(py::handle hook, py::handle device) {
  py::object cuda = torch_module().attr("cuda");
  hook.attr("prev_d2h_stream") = cuda.attr("Stream")(device);
  hook.attr("prev_d2h_event") = cuda.attr("Event")();
}

// Issues the previous block's copy to host memory on this hook's stream.
void offload_previous(py::handle hook, py::handle prev_handle) {
  py::object cuda = torch_module().attr("cuda");
  py::object stream = hook.attr("prev_d2h_stream");
  // The copy reads the block only after the model stream's upload and use of it.
  stream.attr("wait_stream")(cuda.attr("current_stream")(hook.attr("execution_device")));
  with_scope(cuda.attr("stream")(stream), [&] {
    // The block's device memory is freed by the move while the copy may still read it:
    // the allocator must not hand it to the model stream before the copy ends.
    py::object block = prev_handle.attr("model");
    for (py::object tensors : {block.attr("parameters")(), block.attr("buffers")()}) {
      for (py::handle t : tensors) {
        if (t.attr("device").attr("type").cast<std::string>() == "cuda") t.attr("record_stream")(stream);
      }
    }
    prev_handle.attr("offload")();
    hook.attr("prev_d2h_event").attr("record")();
    return py::none();
  });
}

// Work issued on the model stream from here on runs after the previous block's copy.
// The last block of a chain also makes the host wait: stage code reads the offloaded
// blocks in host memory once a forward pass returns, and this event completes after
// every copy the pass issued (each copy stream first waits for the model stream).
void order_after_copy(py::handle hook) {
  py::object event = hook.attr("prev_d2h_event");
  event.attr("wait")();
  if (hook.attr("_wait_copies_after_forward").cast<bool>()) event.attr("synchronize")();
}

// Host copies of the blocks are readable once this returns.
void finish(py::handle device) { torch_module().attr("cuda").attr("synchronize")(device); }

}  // namespace cuda_copy

py::object async_offload_hook_init(Bound& a) {
  py::handle self = a[0], execution_device = a[1], prev_module_hook = a[2];
  super_of(mod_attr("AsyncCpuOffloadHook"), self).attr("__init__")(execution_device, prev_module_hook);
  // Without a device argument the base picked one; the stream then goes on the current CUDA device.
  if (is_cuda(execution_device.is_none() ? self.attr("execution_device") : execution_device)) {
    cuda_copy::create(self, execution_device);
  } else {
    self.attr("prev_d2h_stream") = py::none();
    self.attr("prev_d2h_event") = py::none();
  }
  return py::none();
}

py::object move_to(py::handle obj, py::handle device, bool non_blocking) {
  return obj.attr("to")(device, py::arg("non_blocking") = non_blocking);
}

py::object async_offload_pre_forward(py::object self, py::args args, py::kwargs kwargs) {
  // The block comes first by position, or as the keyword `module`.
  py::object module;
  if (!args.empty()) {
    module = args[0];
  } else if (kwargs.contains("module")) {
    module = kwargs.attr("pop")("module");
  } else {
    throw py::type_error("Missing required positional argument");
  }
  const size_t skip = args.empty() ? 0 : 1;
  py::tuple inputs(args.size() - skip);
  for (size_t i = skip; i < args.size(); ++i) inputs[i - skip] = args[i];

  const bool streams = cuda_copy::enabled(self);
  py::object prev = self.attr("prev_module_hook");
  if (!prev.is_none()) {
    if (streams) {
      cuda_copy::offload_previous(self, prev);
    } else {
      prev.attr("offload")();
    }
  }
  py::object device = self.attr("execution_device");
  move_to(module, device, streams);
  py::object send = py::module_::import("accelerate.utils").attr("send_to_device");
  return py::make_tuple(send(inputs, device, py::arg("non_blocking") = streams),
                        send(kwargs, device, py::arg("non_blocking") = streams));
}

// A block, and whether it had a `forward` of its own before the hook wrapped it.
struct Attached {
  py::object block;
  bool had_forward;
};

void restore_forward(const Attached& a) {
  // Detaching leaves the original bound method in the instance dict; drop it so the
  // block is as it was (no self-reference, class forward).
  if (!a.had_forward) a.block.attr("__dict__").attr("pop")("forward", py::none());
}

void block_offload_enter(py::object self) {
  py::module_ hooks = py::module_::import("accelerate.hooks");
  py::object device = self.attr("_device");
  py::list handles, own_forward;
  py::object prev = py::none(), last_hook = py::none();
  std::vector<Attached> attached;
  try {
    for (py::handle block : self.attr("_blocks")) {
      attached.push_back({py::reinterpret_borrow<py::object>(block),
                          block.attr("__dict__").contains("forward")});
      py::object hook = mod_attr("AsyncCpuOffloadHook")(py::arg("execution_device") = device,
                                                        py::arg("prev_module_hook") = prev);
      hooks.attr("add_hook_to_module")(block, hook, py::arg("append") = true);
      py::object handle = hooks.attr("UserCpuOffloadHook")(block, hook);
      handles.append(handle);
      own_forward.append(py::bool_(attached.back().had_forward));
      prev = handle;
      last_hook = hook;
    }
  } catch (py::error_already_set& e) {
    // Leave no block half-wrapped: every hook attached so far comes off again.
    try {
      for (const Attached& a : attached) {
        hooks.attr("remove_hook_from_module")(a.block);
        restore_forward(a);
      }
    } catch (py::error_already_set& cleanup) {
      cleanup.discard_as_unraisable("detaching offload hooks");
    }
    throw;
  }
  if (!last_hook.is_none()) last_hook.attr("_wait_copies_after_forward") = true;
  self.attr("_handles") = handles;
  self.attr("_own_forward") = own_forward;
}

void block_offload_exit(Bound& a) {
  py::object self = a[0];
  py::list handles = py::getattr(self, "_handles", py::list());
  py::list own_forward = py::getattr(self, "_own_forward", py::list());
  self.attr("_handles") = py::list();
  self.attr("_own_forward") = py::list();
  if (handles.empty()) return;

  const bool cuda = is_cuda(self.attr("_device"));
  try {
    // All blocks go back before any hook comes off.
    for (py::handle h : handles) h.attr("offload")();
    for (size_t i = 0; i < handles.size(); ++i) {
      handles[i].attr("remove")();
      restore_forward({handles[i].attr("model"), own_forward[i].cast<bool>()});
    }
  } catch (...) {
    if (cuda) cuda_copy::finish(self.attr("_device"));
    throw;
  }
  if (cuda) cuda_copy::finish(self.attr("_device"));
}

}  // namespace

void register_offload_hook(py::module_& m) {
  py::object cpu_offload = py::module_::import("accelerate.hooks").attr("CpuOffload");
  ClassBuilder("AsyncCpuOffloadHook", {cpu_offload})
      .attr("_wait_copies_after_forward", py::bool_(false))
      .def_init_flex({{"self"}, {"execution_device", py::none()}, {"prev_module_hook", py::none()}},
                     async_offload_hook_init)
      .def_flex("init_hook", {{"self"}, {"module"}},
                [](Bound& a) { return move_to(a[1], py::str("cpu"), cuda_copy::enabled(a[0])); })
      .def("pre_forward", async_offload_pre_forward)
      .def_flex("post_forward", {{"self"}, {"module"}, {"output"}},
                [](Bound& a) {
                  if (cuda_copy::enabled(a[0])) cuda_copy::order_after_copy(a[0]);
                  py::module_::import("accelerate.utils.memory").attr("clear_device_cache")();
                  return a[2];
                })
      .build();
}

void register_block_offload(py::module_& m) {
  bind_scope_class("sequential_block_offload", {"blocks", "device"}, block_offload_enter, block_offload_exit);
}

}  // namespace quarn
