// Native benchmark of the computation engine.
//
//   engine_bench LAYOUT        the whole run on the model in the file LAYOUT
//   engine_bench --floor LAYOUT  the floor's full compute alone, for a caller
//                              that interleaves it with its own runs
//   engine_bench --cache-caps LAYOUT...   what the result-block cache's cap
//                              costs: full compute on a fresh ledger at each
//                              model and cap, and the memory kept afterwards
//
// Prints one JSON object per line: full compute, recompute after changing one
// constant that reaches about 0.1%, 1% and 10% of the nodes, ledger memory
// beyond the series' doubles, a failed chain, and for each timing a "floor":
// a plain loop over preallocated arrays computing the same values.
//
// The model is the layered model of benchmarks/models/layered.py, which
// states its rules and writes the file this program reads
// (`python benchmarks/models/layered.py NODES LAYOUT`), so that the module,
// the numpy peers and this program compute one model, defined once. The file
// (native byte order): the text "TVXLAYR1"; nodes, width, layers and periods
// as uint64; for every node in id order its kind as uint8 (0 Add, 1 Subtract,
// 2 Multiply, 3 Divide, 4 PreviousValue, 255 a constant); its parents A and B
// and its lag as uint32 each, node by node; the input constant of every layer
// as uint32 (layer 0's is unused); then the series of every constant, in id
// order, as float64.
//
// For a fraction f the changed constant is the input constant of the latest
// layer l >= 1 whose downstream set (itself included) holds at least
// ceil(f * nodes) nodes. Its new series in repetition r (0, 1, ...) is its
// series plus 0.5 * (r + 1). Every timing is the best of several
// repetitions. Full compute: a new ledger, all nodes as targets in id order.
// Recompute: update the constant, invalidate downstream_from(that constant),
// compute all nodes as targets.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "computation/block_cache.hpp"
#include "computation/block_cache_testing.hpp"
#include "computation/engine.hpp"

namespace {

using tuvex::ComputationEngine;
using tuvex::ComputationGraph;
using tuvex::Ledger;
using tuvex::NodeIndex;
using tuvex::OperationKind;
using tuvex::Series;

// ---------------------------------------------------------------------------
// Allocation counting: usable bytes of the blocks handed out by operator new
// and not yet deleted.

std::int64_t g_live_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  g_live_bytes += static_cast<std::int64_t>(malloc_usable_size(block));
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  g_live_bytes -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

constexpr std::size_t kPeriods = 120;
constexpr int kRepetitions = 5;

constexpr std::uint8_t kConstant = 255;

struct Layout {
  std::size_t width = 0;
  std::size_t layers = 0;
  std::vector<std::uint8_t> kinds;
  std::vector<std::uint32_t> first, second, lags, layer_inputs;
  std::vector<std::size_t> series_row;  // a constant's row in `series`
  std::vector<double> series;           // constant rows of kPeriods values

  // The file that benchmarks/models/layered.py writes; exits with a message
  // when it cannot be read or is not such a file.
  static Layout read(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) fail(path, "cannot be opened");
    Layout layout;
    char magic[8];
    std::uint64_t header[4];
    if (std::fread(magic, 1, 8, file) != 8 || std::memcmp(magic, "TVXLAYR1", 8) != 0 ||
        std::fread(header, sizeof header[0], 4, file) != 4)
      fail(path, "is not a layered model's layout");
    const std::size_t nodes = header[0];
    layout.width = header[1];
    layout.layers = header[2];
    if (header[3] != kPeriods || nodes != layout.width * layout.layers)
      fail(path, "does not hold a model of 120 periods");
    auto read_into = [&](auto& vector, std::size_t count) {
      vector.resize(count);
      if (std::fread(vector.data(), sizeof vector[0], count, file) != count)
        fail(path, "ends early");
    };
    read_into(layout.kinds, nodes);
    read_into(layout.first, nodes);
    read_into(layout.second, nodes);
    read_into(layout.lags, nodes);
    read_into(layout.layer_inputs, layout.layers);
    layout.series_row.assign(nodes, 0);
    std::size_t constants = 0;
    for (std::size_t id = 0; id < nodes; ++id) {
      if (layout.kinds[id] == kConstant) {
        layout.series_row[id] = constants++;
      } else if (layout.kinds[id] > 4 || layout.first[id] >= id || layout.second[id] >= id) {
        fail(path, "has a formula that is not an operation of earlier nodes");
      }
    }
    read_into(layout.series, constants * kPeriods);
    std::fclose(file);
    return layout;
  }

  [[noreturn]] static void fail(const char* path, const char* what) {
    std::fprintf(stderr, "engine_bench: %s %s\n", path, what);
    std::exit(2);
  }

  std::size_t nodes() const { return kinds.size(); }
  bool is_constant(NodeIndex id) const { return kinds[id] == kConstant; }
  NodeIndex input_constant_of_layer(std::size_t l) const { return layer_inputs[l]; }
  OperationKind kind_of(NodeIndex id) const { return static_cast<OperationKind>(kinds[id]); }
  std::uint32_t lag_of(NodeIndex id) const { return lags[id]; }
  NodeIndex parent_a(NodeIndex id) const { return first[id]; }
  NodeIndex parent_b(NodeIndex id) const { return second[id]; }
  const double* series_of(NodeIndex id) const { return series.data() + series_row[id] * kPeriods; }

  std::vector<double> constant_values(NodeIndex id, double shift) const {
    std::vector<double> values(series_of(id), series_of(id) + kPeriods);
    for (double& v : values) v += shift;
    return values;
  }
};

// "c12", "f7": built by appending, which keeps g++ 12's -Wrestrict quiet.
std::string name_of(char prefix, std::size_t number) {
  std::string name(1, prefix);
  name += std::to_string(number);
  return name;
}

ComputationGraph build_model(const Layout& layout) {
  ComputationGraph graph;
  for (NodeIndex id = 0; id < layout.nodes(); ++id) {
    if (layout.is_constant(id)) {
      graph.add_constant({name_of('c', id), {}, {}},
                         Series::copy_of(layout.constant_values(id, 0.0)));
      continue;
    }
    const NodeIndex a = layout.parent_a(id);
    const NodeIndex b = layout.parent_b(id);
    const OperationKind kind = layout.kind_of(id);
    const std::uint32_t lag = kind == OperationKind::PreviousValue ? layout.lag_of(id) : 0;
    (void)graph.add_formula({a, b}, tuvex::Operation{kind, lag}, {name_of('f', id), {}, {}});
  }
  return graph;
}

// ---------------------------------------------------------------------------
// The floor: the same values in one preallocated array, in id order (which
// is a dependency order), with no ledger, no planning and no error checks.

struct Floor {
  const Layout& layout;
  std::vector<double> values;  // node id * kPeriods + t

  explicit Floor(const Layout& shape) : layout(shape), values(shape.nodes() * kPeriods) {}

  double* row(NodeIndex id) { return values.data() + std::size_t{id} * kPeriods; }

  void set_constant(NodeIndex id, double shift) {
    double* out = row(id);
    const double* series = layout.series_of(id);
    for (std::size_t t = 0; t < kPeriods; ++t) out[t] = series[t] + shift;
  }

  void evaluate(NodeIndex id) {
    double* out = row(id);
    const double* a = row(layout.parent_a(id));
    const double* b = row(layout.parent_b(id));
    switch (layout.kind_of(id)) {
      case OperationKind::Add:
        for (std::size_t t = 0; t < kPeriods; ++t) out[t] = a[t] + b[t];
        break;
      case OperationKind::Subtract:
        for (std::size_t t = 0; t < kPeriods; ++t) out[t] = a[t] - b[t];
        break;
      case OperationKind::Multiply:
        for (std::size_t t = 0; t < kPeriods; ++t) out[t] = a[t] * b[t];
        break;
      case OperationKind::Divide:
        for (std::size_t t = 0; t < kPeriods; ++t) out[t] = a[t] / b[t];
        break;
      case OperationKind::PreviousValue: {
        const std::size_t lag = layout.lag_of(id);
        std::copy_n(b, lag, out);
        std::copy_n(a, kPeriods - lag, out + lag);
        break;
      }
      default:
        // The layered model is built of the four arithmetic operations and
        // previous values only.
        std::abort();
    }
  }

  void evaluate_all() {
    for (NodeIndex id = 0; id < layout.nodes(); ++id) {
      if (layout.is_constant(id))
        set_constant(id, 0.0);
      else
        evaluate(id);
    }
  }
};

// ---------------------------------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Work>
double best_of(int repetitions, Work&& work) {
  double best = 1e300;
  for (int r = 0; r < repetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work(r);
    best = std::min(best, seconds_since(start));
  }
  return best;
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whether every series in the ledger equals the floor's row bit for bit
// (NaN matching NaN); error entries count separately.
struct Agreement {
  bool matches = true;
  std::size_t error_entries = 0;
  std::size_t non_finite_values = 0;
  std::size_t subnormal_values = 0;
};

Agreement compare(const Layout& layout, const Ledger& ledger, Floor& floor) {
  Agreement agreement;
  for (NodeIndex id = 0; id < layout.nodes(); ++id) {
    const tuvex::NodeResult* entry = ledger.find(id);
    const Series* series = entry ? tuvex::as_series(*entry) : nullptr;
    if (series == nullptr) {
      ++agreement.error_entries;
      continue;
    }
    const double* expected = floor.row(id);
    for (std::size_t t = 0; t < kPeriods; ++t) {
      const double got = (*series)[t];
      if (!std::isfinite(got)) ++agreement.non_finite_values;
      if (std::fpclassify(got) == FP_SUBNORMAL) ++agreement.subnormal_values;
      const bool same = std::isnan(got) ? std::isnan(expected[t])
                                        : std::memcmp(&got, &expected[t], sizeof got) == 0;
      if (!same || series->size() != kPeriods) agreement.matches = false;
    }
  }
  return agreement;
}

// The input constant of the latest layer that reaches at least `wanted` nodes.
NodeIndex constant_reaching(const Layout& layout, const ComputationGraph& graph,
                            std::size_t wanted) {
  for (std::size_t l = layout.layers - 1; l > 1; --l) {
    const NodeIndex candidate = layout.input_constant_of_layer(l);
    if (graph.downstream_from(std::vector{candidate}).size() >= wanted) return candidate;
  }
  return layout.input_constant_of_layer(1);
}

std::vector<NodeIndex> all_nodes(const Layout& layout) {
  std::vector<NodeIndex> ids(layout.nodes());
  std::iota(ids.begin(), ids.end(), NodeIndex{0});
  return ids;
}

void bench_model(const char* path) {
  const Layout layout = Layout::read(path);
  const std::size_t nodes = layout.nodes();
  ComputationGraph graph = build_model(layout);
  const std::vector<NodeIndex> targets = all_nodes(layout);
  const ComputationEngine engine(graph);

  // Full compute into a new ledger each time. With the allocator's default
  // trimming, the memory of the dropped ledger goes back to the system and
  // the next compute faults it in again, as a first compute in a process
  // does; with trimming off the heap stays warm, as in a long session.
  auto full_compute = [&](int) {
    Ledger ledger;
    if (!engine.compute(targets, ledger)) std::abort();
  };
  const double full = best_of(kRepetitions, full_compute);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const double full_warm = best_of(kRepetitions, full_compute);
  Floor floor(layout);
  const double full_floor = best_of(kRepetitions, [&](int) { floor.evaluate_all(); });

  // Large result blocks are mapped by the block cache, outside operator new
  // and the heap: count them on both sides. With the cache emptied first the
  // block is new, so its bytes are this compute's.
  tuvex::block_cache_testing::set_cap(0);
  tuvex::block_cache_testing::set_cap(tuvex::BlockCache::kDefaultCapBytes);
  const double mapped_before = double(tuvex::block_cache_testing::mapped_bytes());
  const std::int64_t requested_before = g_live_bytes;
  const std::size_t heap_before = heap_in_use();
  Ledger ledger;
  if (!engine.compute(targets, ledger)) std::abort();
  const double mapped = double(tuvex::block_cache_testing::mapped_bytes()) - mapped_before;
  const double requested_bytes = double(g_live_bytes - requested_before) + mapped;
  const double heap_bytes = double(heap_in_use()) - double(heap_before) + mapped;
  const Agreement agreement = compare(layout, ledger, floor);
  std::size_t formula_series = 0;
  for (NodeIndex id = 0; id < nodes; ++id) {
    if (!layout.is_constant(id) && tuvex::as_series(*ledger.find(id))) ++formula_series;
  }
  // Constants share the graph's storage, so only formula results own doubles.
  const double doubles_bytes = double(formula_series * kPeriods * sizeof(double));

  std::printf(
      "{\"bench\":\"full_compute\",\"nodes\":%zu,\"periods\":%zu,\"seconds\":%.6f,"
      "\"seconds_warm_heap\":%.6f,\"floor_seconds\":%.6f,\"matches_floor\":%s,\"error_entries\":%"
      "zu,"
      "\"non_finite_values\":%zu,\"subnormal_values\":%zu}\n",
      nodes, kPeriods, full, full_warm, full_floor, agreement.matches ? "true" : "false",
      agreement.error_entries, agreement.non_finite_values, agreement.subnormal_values);
  std::printf(
      "{\"bench\":\"ledger_memory\",\"nodes\":%zu,\"allocated_bytes_per_node_beyond_doubles\":%.1f,"
      "\"heap_bytes_per_node_beyond_doubles\":%.1f}\n",
      nodes, (requested_bytes - doubles_bytes) / double(nodes),
      (heap_bytes - doubles_bytes) / double(nodes));

  for (const double fraction : {0.001, 0.01, 0.1}) {
    const auto wanted = static_cast<std::size_t>(std::ceil(fraction * double(nodes)));
    const NodeIndex changed = constant_reaching(layout, graph, wanted);
    const std::vector<NodeIndex> reached = graph.downstream_from(std::vector{changed});
    const double recompute = best_of(kRepetitions, [&](int r) {
      if (!graph.update_constant(changed,
                                 Series::copy_of(layout.constant_values(changed, 0.5 * (r + 1))))) {
        std::abort();
      }
      ledger.invalidate(graph.downstream_from(std::vector{changed}));
      if (!engine.compute(targets, ledger)) std::abort();
    });
    std::vector<NodeIndex> order = reached;
    std::sort(order.begin(), order.end());
    // The same change with only the reached nodes as targets, as the solver
    // asks: no scan over the whole model.
    const double recompute_reached = best_of(kRepetitions, [&](int r) {
      if (!graph.update_constant(changed,
                                 Series::copy_of(layout.constant_values(changed, 0.5 * (r + 1))))) {
        std::abort();
      }
      ledger.invalidate(graph.downstream_from(std::vector{changed}));
      if (!engine.compute(order, ledger)) std::abort();
    });
    const double recompute_floor = best_of(kRepetitions, [&](int r) {
      floor.set_constant(changed, 0.5 * (r + 1));
      for (const NodeIndex id : order) {
        if (id != changed) floor.evaluate(id);
      }
    });
    const Agreement after = compare(layout, ledger, floor);
    std::printf(
        "{\"bench\":\"recompute\",\"nodes\":%zu,\"target_fraction\":%.3f,\"changed_node\":%u,"
        "\"reached_nodes\":%zu,\"seconds\":%.6f,\"seconds_reached_targets_only\":%.6f,"
        "\"floor_seconds\":%.6f,\"matches_floor\":%s}\n",
        nodes, fraction, changed, reached.size(), recompute, recompute_reached, recompute_floor,
        after.matches ? "true" : "false");
  }
}

// A division by zero followed by a chain of formulas that each fail because
// their parent did: time and memory must stay linear in the chain.
void bench_failed_chain(std::size_t length) {
  ComputationGraph graph;
  const NodeIndex one = graph.add_constant({"one", {}, {}}, Series::copy_of(std::vector{1.0}));
  const NodeIndex zero = graph.add_constant({"zero", {}, {}}, Series::copy_of(std::vector{0.0}));
  NodeIndex last = *graph.add_formula({one, zero}, {OperationKind::Divide}, {"root", {}, {}});
  for (std::size_t i = 0; i < length; ++i) {
    last = *graph.add_formula({last, one}, {OperationKind::Add}, {name_of('n', i), {}, {}});
  }
  const std::vector<NodeIndex> target{last};
  double bytes_per_node = 0;
  const double seconds = best_of(kRepetitions, [&](int) {
    const std::int64_t before = g_live_bytes;
    Ledger ledger;
    if (!ComputationEngine(graph).compute(target, ledger)) std::abort();
    bytes_per_node = double(g_live_bytes - before) / double(length + 3);
  });
  std::printf(
      "{\"bench\":\"failed_chain\",\"nodes\":%zu,\"seconds\":%.6f,"
      "\"allocated_bytes_per_node\":%.1f}\n",
      length + 3, seconds, bytes_per_node);
}

}  // namespace

// One warmed-up run of the floor's full compute: the array is allocated and
// touched once before the timed run, as the floor is meant to be.
void bench_floor_only(const char* path) {
  const Layout layout = Layout::read(path);
  Floor floor(layout);
  floor.evaluate_all();
  const auto start = std::chrono::steady_clock::now();
  floor.evaluate_all();
  const double seconds = seconds_since(start);
  std::printf(
      "{\"bench\":\"floor\",\"nodes\":%zu,\"seconds\":%.6f,\"checksum\":%.17g,"
      "\"result_cache_cap_bytes\":%zu}\n",
      layout.nodes(), seconds, floor.values[floor.values.size() / 2],
      tuvex::BlockCache::kDefaultCapBytes);
}

std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (statm) {
    if (std::fscanf(statm, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * 4096;
}

// For each model size and cap: the median of 7 full computes, each into a
// fresh ledger that is dropped before the next (after one untimed compute
// that fills the cache), and what stays resident once the last is dropped.
void bench_cache_caps(const std::vector<const char*>& paths) {
  const std::size_t caps_mib[] = {0, 32, 64, 128, 256, 512};
  for (const char* path : paths) {
    const Layout layout = Layout::read(path);
    const ComputationGraph graph = build_model(layout);
    const std::vector<NodeIndex> targets = all_nodes(layout);
    const ComputationEngine engine(graph);
    for (const std::size_t cap_mib : caps_mib) {
      tuvex::block_cache_testing::set_cap(cap_mib << 20);
      const std::size_t start = resident_bytes();
      auto compute = [&] {
        Ledger ledger;
        if (!engine.compute(targets, ledger)) std::abort();
      };
      compute();
      std::vector<double> times;
      for (int r = 0; r < 7; ++r) {
        const auto began = std::chrono::steady_clock::now();
        compute();
        times.push_back(seconds_since(began));
      }
      std::sort(times.begin(), times.end());
      std::printf(
          "{\"bench\":\"cache_cap\",\"nodes\":%zu,\"cap_mib\":%zu,\"median_seconds\":%.6f,"
          "\"low_seconds\":%.6f,\"high_seconds\":%.6f,\"kept_mib\":%.1f,"
          "\"resident_change_mib\":%.1f}\n",
          layout.nodes(), cap_mib, times[3], times[0], times[6],
          double(tuvex::block_cache_testing::kept_bytes()) / (1 << 20),
          (double(resident_bytes()) - double(start)) / (1 << 20));
      std::fflush(stdout);
    }
  }
  tuvex::block_cache_testing::set_cap(tuvex::BlockCache::kDefaultCapBytes);
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--cache-caps") == 0) {
    bench_cache_caps(std::vector<const char*>(argv + 2, argv + argc));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) {
    bench_floor_only(argv[2]);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: engine_bench LAYOUT | --floor LAYOUT | --cache-caps LAYOUT...\n"
                 "  (write LAYOUT with: python benchmarks/models/layered.py NODES LAYOUT)\n");
    return 2;
  }
  bench_model(argv[1]);
  bench_failed_chain(200'000);
  return 0;
}
