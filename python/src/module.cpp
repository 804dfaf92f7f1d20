// The native half of the Python package: the bindings of the calls into the
// modules (records and files, the evaluation cache, the research calls), the
// engine's limits for the package's checks, and the test hooks. A failed call
// raises the exception type of its failure's kind.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "cache.h"
#include "calls.h"
#include "cb.h"
#include "codebook_design.h"
#include "memctrl.h"
#include "records.h"
#include "research.h"
#include "seams.h"
#include "study.h"

namespace py = pybind11;

namespace {

// ---- Test hooks ----

py::tuple MemoryState() {
  struct Counts {
    uint32_t allocated, released;
    size_t live;
  };
  const Counts counts{std::atomic_ref<uint32_t>(_nallocated).load(),
                      std::atomic_ref<uint32_t>(_ndeallocated).load(), seams::LiveBlocks()};
  return py::make_tuple(counts.allocated, counts.released, counts.live);
}

void ClearCache() {
  const py::gil_scoped_release release;
  native::ClearEvaluationCache();
}

void FailAllocationAfter(long skip) { seams::FailAllocationAfter(skip); }

}  // namespace

PYBIND11_MODULE(_tarven, module) {
  module.doc() = "The native half of the tarven package; use the package itself.";
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) std::rethrow_exception(pointer);
    } catch (const ModuleFailure &failure) {
      native::RaiseFailure(failure);
    }
  });
  // The engine's limits, which the package checks its arguments against.
  module.attr("SMALLEST_SIZE") = SmallestCodebookSize;
  module.attr("LARGEST_SIZE") = LargestCodebookSize;
  module.attr("MOST_THREADS") = MaxThreads;
  module.attr("LARGEST_SEED") = LargestSeed;
  module.def("bytes_for_values", &BytesForValues);
  module.def("narrow_int64", &native::NarrowInt64);
  module.def("stage_wide", &native::StageWide);
  module.def("mean_error_kept", &native::MeanErrorOfKept);
  module.def("read", &native::Read);
  module.def("write", &native::Write);
  module.def("mean_error", &native::MeanErrorOf);
  module.def("nearest", &native::Nearest);
  module.def("random_errors", &native::RandomErrors);
  module.def("random_codebook", &native::RandomCodebook);
  module.def("best", &native::Best);
  module.def("refine", &native::Refine);
  module.def("kmeanspp", &native::KMeansPlusPlusStart);
  module.def("swap", &native::Swap);
  module.def("clear_cache", &ClearCache);
  module.def("memory_state", &MemoryState);
  module.def("fail_allocation_after", &FailAllocationAfter);
}
