// Native benchmark of the compute's interrupt check: what asking between plan
// steps costs against the same computation without a check.
//
//   compute_interrupt_bench [N] [REPETITIONS]   (defaults 1000000 and 9)
//
// The model: a chain of N formulas over P periods, node k = Add or Multiply
// (alternating) of node k-1 and a constant near 1, so the values stay finite.
// For P = 1 a plan step is a node's fixed cost alone (the worst case for a
// check between steps); for P = 120 it is the monthly ten-year model of the
// report that asked for the check.
//
// Three ways of computing the whole chain into a fresh ledger, interleaved
// repetition by repetition: without a check (the uninterrupted path), with
// the check the binding passes (here a relaxed load of an atomic flag, which
// is what the interpreter's pending-signal test does once it knows it is on
// the main thread; the Python section times that test itself), and with a
// check that counts how often it was asked. Prints one JSON object per
// period count: the medians and the spread (lowest, highest) of each, the
// steps, and the checks asked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "computation/engine.hpp"

namespace {

using tuvex::ComputationEngine;
using tuvex::ComputationGraph;
using tuvex::Ledger;
using tuvex::NodeIndex;

std::atomic<int> g_tripped{0};  // never set: the benchmark measures the asking alone

struct Chain {
  ComputationGraph graph;
  std::vector<NodeIndex> targets;
};

Chain make_chain(std::size_t nodes, std::size_t periods) {
  Chain chain;
  const NodeIndex one =
      chain.graph.add_constant(tuvex::NodeMetadata{"one", {}, {}},
                               tuvex::Series::copy_of(std::vector<double>(periods, 1.0)));
  const NodeIndex near_one =
      chain.graph.add_constant(tuvex::NodeMetadata{"near one", {}, {}},
                               tuvex::Series::copy_of(std::vector<double>(periods, 1.0000001)));
  NodeIndex last = one;
  for (std::size_t k = 0; k < nodes; ++k) {
    const auto kind = k % 2 ? tuvex::OperationKind::Multiply : tuvex::OperationKind::Add;
    last = *chain.graph.add_formula({last, near_one}, tuvex::Operation{kind},
                                    tuvex::NodeMetadata{"f", {}, {}});
  }
  chain.targets = {last};
  return chain;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Spread {
  double median, lowest, highest;
};

Spread spread(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), times.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 9;
  for (const std::size_t periods : {std::size_t{1}, std::size_t{120}}) {
    const Chain chain = make_chain(nodes, periods);
    const ComputationEngine engine(chain.graph);
    const std::size_t steps = engine.plan(chain.targets, Ledger{})->size();
    const tuvex::InterruptCheck flag = [] {
      return g_tripped.load(std::memory_order_relaxed) != 0;
    };
    std::size_t asked = 0;
    const tuvex::InterruptCheck counting = [&] {
      ++asked;
      return g_tripped.load(std::memory_order_relaxed) != 0;
    };
    std::vector<double> plain, checked, counted;
    double last = 0.0;
    for (int r = 0; r < repetitions; ++r) {
      {
        Ledger ledger;
        const auto start = std::chrono::steady_clock::now();
        if (!engine.compute(chain.targets, ledger)) return 1;
        plain.push_back(seconds_since(start));
        last = tuvex::as_series(*ledger.find(chain.targets[0]))->values()[0];
      }
      {
        Ledger ledger;
        const auto start = std::chrono::steady_clock::now();
        if (!engine.compute(chain.targets, ledger, flag)) return 1;
        checked.push_back(seconds_since(start));
        if (tuvex::as_series(*ledger.find(chain.targets[0]))->values()[0] != last) return 2;
      }
      {
        Ledger ledger;
        asked = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!engine.compute(chain.targets, ledger, counting)) return 1;
        counted.push_back(seconds_since(start));
      }
    }
    const Spread a = spread(plain), b = spread(checked), c = spread(counted);
    std::printf(
        "{\"bench\":\"compute_interrupt\",\"nodes\":%zu,\"periods\":%zu,\"steps\":%zu,"
        "\"checks\":%zu,\"repetitions\":%d,"
        "\"plain\":[%.6f,%.6f,%.6f],\"checked\":[%.6f,%.6f,%.6f],\"counted\":[%.6f,%.6f,%.6f]}\n",
        nodes, periods, steps, asked, repetitions, a.median, a.lowest, a.highest, b.median,
        b.lowest, b.highest, c.median, c.lowest, c.highest);
    std::fflush(stdout);
  }
  return 0;
}
