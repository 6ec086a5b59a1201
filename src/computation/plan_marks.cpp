// The marks of one planning walk: sparse while few, dense once many.
#include "computation/plan_marks.hpp"

#include <bit>

namespace tuvex {

namespace {

constexpr std::size_t kInitialSparseSlots = 64;

// Below this many marks the hash table is always worth it; above
// node_count / kDenseDivisor marks, filling four bytes per node costs less
// than the hashing already done. A mark costs about five hashed lookups
// and stores, some 50 ns, against about 0.2 ns per node to fill the dense
// table, so the two meet near one mark in 250 nodes (measured: a recompute
// reaching 1.4 % of 100,000 nodes plans 10 % faster dense than hashed).
constexpr std::size_t kMinSparseMarks = 32;
constexpr std::size_t kDenseDivisor = 256;

}  // namespace

PlanMarks::PlanMarks(std::size_t node_count)
    : node_count_(node_count), dense_threshold_(node_count / kDenseDivisor) {
  if (dense_threshold_ < kMinSparseMarks) {
    dense_.assign(node_count_, kUnseen);
  } else {
    sparse_.resize(kInitialSparseSlots);
  }
}

std::size_t PlanMarks::slot_of(NodeIndex id) const {
  // Fibonacci hashing spreads the consecutive ids of a chain over the table.
  const std::size_t mask = sparse_.size() - 1;
  const int shift = 64 - std::countr_zero(sparse_.size());
  std::size_t slot = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift);
  while (sparse_[slot].id != id && sparse_[slot].id != kNoIndex) slot = (slot + 1) & mask;
  return slot;
}

std::uint32_t PlanMarks::find_sparse(NodeIndex id) const {
  const Entry& entry = sparse_[slot_of(id)];
  return entry.id == id ? entry.mark : kUnseen;
}

void PlanMarks::store_sparse(NodeIndex id, std::uint32_t mark) {
  std::size_t slot = slot_of(id);
  if (sparse_[slot].id == id) {
    sparse_[slot].mark = mark;
    return;
  }
  if (marked_ + 1 > dense_threshold_) {
    switch_to_dense();
    dense_[id] = mark;
    return;
  }
  if ((marked_ + 1) * 2 > sparse_.size()) {
    grow();
    slot = slot_of(id);
  }
  sparse_[slot] = Entry{id, mark};
  ++marked_;
}

void PlanMarks::grow() {
  std::vector<Entry> old(sparse_.size() * 2);
  old.swap(sparse_);
  for (const Entry& entry : old) {
    if (entry.id != kNoIndex) sparse_[slot_of(entry.id)] = entry;
  }
}

void PlanMarks::switch_to_dense() {
  dense_.assign(node_count_, kUnseen);
  for (const Entry& entry : sparse_) {
    if (entry.id != kNoIndex) dense_[entry.id] = entry.mark;
  }
  sparse_ = {};
}

}  // namespace tuvex
