/*
 * Creates, checks, copies and edits the per-node parameters of a network, and turns its routing
 * matrix into compact lists of routes. The copy functions test no lengths, so coversNodes has to
 * hold for both sides before copyNodes is called. The single-node setters test the value and the
 * indices before they write, so a refused call changes nothing. validateAndCollect reads the
 * finished matrix, checks each row and fills a Routes by row and then by column.
 */
#include "models/standard_network_multiserver/network_parameters.h"

#include <string>

#include "pmf/accumulator.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "runtime/memory.h"

namespace hulvo {

// The size test runs before anything is allocated and starts from 16.0 so that the product is a
// double: n * n alone would overflow 32 bits from n = 46341 on. For n = 100000 the test compares
// 1.6e11 bytes with the physical memory.
NetworkParameters constructionParameters(HObject* h, std::int32_t n) {
  // The two routing matrices alone hold 2 n^2 doubles.
  if (16.0 * n * n > static_cast<double>(physicalMemoryBytes())) fail(msg::outOfMemory);
  NetworkParameters p;
  p.numberOfServers = createIntArray(h, n);
  p.numberOfExternalArrivalsPmf = createPmfArray(h, createSimplePmfConfig(h), n);
  p.serviceDurationPmf = allocatePmfArray(h, n);
  for (std::int32_t i = 0; i < n; ++i) {
    SimpleAccumulator accumulator(h);
    // All the weight lies on 1, so every node starts with a service of exactly one time unit, in a
    // record of its own.
    accumulator.putSingle(1.0, 1);
    p.serviceDurationPmf->elements()[i] = accumulator.toPmf();
  }
  p.routingProbability = createRealMatrix(h, n, n);
  return p;
}

// Longer arrays are accepted too; entries from n on are ignored.
bool coversNodes(IntArray* a, std::int32_t n) { return a->length >= n; }
bool coversNodes(PmfArray* a, std::int32_t n) { return a->length >= n; }

bool coversNodes(RealMatrix* m, std::int32_t n) {
  if (m->length < n) return false;
  for (std::int32_t i = 0; i < n; ++i) {
    RealArray* row = m->rows()[i];
    // One missing or short row is enough to reject the matrix; null is tested before the length is
    // read.
    if (row == nullptr || row->length < n) return false;
  }
  return true;
}

namespace {

template <class Array>
void copyElements(Array* to, Array* from, std::int32_t n) {
  // For a PmfArray this copies pointers, so both arrays then refer to the same pmf records.
  for (std::int32_t i = 0; i < n; ++i) to->elements()[i] = from->elements()[i];
}

}  // namespace

void copyNodes(IntArray* to, IntArray* from, std::int32_t n) { copyElements(to, from, n); }
void copyNodes(PmfArray* to, PmfArray* from, std::int32_t n) { copyElements(to, from, n); }

void copyNodes(RealMatrix* to, RealMatrix* from, std::int32_t n) {
  // Numbers are written into the rows that the target already has, so the two matrices share no
  // row through this copy.
  for (std::int32_t i = 0; i < n; ++i) copyElements(to->rows()[i], from->rows()[i], n);
}

void checkNode(std::int32_t node, std::int32_t nodes, const char* name) {
  if (node >= 0 && node < nodes) return;
  fail(msg::lookupOutOfRange, std::string(name) + " " + std::to_string(node) + " is out of range for a network of " +
                                  std::to_string(nodes) + (nodes == 1 ? " node" : " nodes"));
}

void checkNodeState(std::int32_t node, std::int32_t length, std::int32_t nodes) {
  // With equal lengths the network-wide message applies, and a node that passes also passes the
  // next test. With 3 states in a network of 5, node 4 gets the second message instead, although
  // the network has such a node.
  if (length == nodes) checkNode(node, nodes);
  if (node >= 0 && node < length) return;
  fail(msg::lookupOutOfRange,
       "node " + std::to_string(node) + " is beyond the " + std::to_string(length) + " node states of internal_state");
}

namespace {

void checkRoute(const NetworkParameters& p, std::int32_t from, std::int32_t to) {
  // The length of numberOfServers serves as the number of nodes. from is tested first, so it is
  // the one reported when both are out of range.
  checkNode(from, p.numberOfServers->length, "from_node");
  checkNode(to, p.numberOfServers->length, "to_node");
}

}  // namespace

std::int32_t serversAtNode(const NetworkParameters& p, std::int32_t node) {
  checkNode(node, p.numberOfServers->length);
  return lookup(p.numberOfServers, node);
}

double routingProbability(const NetworkParameters& p, std::int32_t from, std::int32_t to) {
  checkRoute(p, from, to);
  return lookup(lookup(p.routingProbability, from), to);
}

void setServersAtNode(const NetworkParameters& p, std::int32_t node, std::int32_t count) {
  if (count < 0) fail(msg::invalidServers);
  checkNode(node, p.numberOfServers->length);
  // lookup yields a reference into the array. The const on p covers only its pointers, so the
  // write is seen by everyone holding the same array.
  lookup(p.numberOfServers, node) = count;
}

void setExternalArrivalsAtNode(const NetworkParameters& p, std::int32_t node, Pmf* pmf) {
  checkNode(node, p.numberOfServers->length);
  lookup(p.numberOfExternalArrivalsPmf, node) = pmf;
}

void setServiceDurationAtNode(const NetworkParameters& p, std::int32_t node, Pmf* pmf) {
  if (pmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  checkNode(node, p.numberOfServers->length);
  lookup(p.serviceDurationPmf, node) = pmf;
}

void setRoutingProbability(const NetworkParameters& p, std::int32_t from, std::int32_t to, double probability) {
  // Written so that NaN fails too.
  if (!(probability >= 0.0 && probability <= 1.0)) fail(msg::invalidProbability);
  checkRoute(p, from, to);
  lookup(lookup(p.routingProbability, from), to) = probability;
}

// routes.count must be 0 on entry, since it is advanced here but not reset. On failure routes is
// left partly filled.
void validateAndCollect(RealMatrix* routing, std::int32_t n, Routes& routes) {
  routes.rowStart.reset(static_cast<std::size_t>(n) + 1);
  for (std::int32_t j = 0; j < n; ++j) {
    RealArray* row = lookup(routing, j);
    if (row == nullptr || row->length < n) lookupOutOfRange();
    const double* entries = row->elements();
    double sum = 0.0;
    pollInterrupt(n);
    for (std::int32_t e = 0; e < n; ++e) {
      // Most entries of a large network's rows are 0: pass them four at a time.
      while (e + 4 <= n &&
             (entries[e] == 0.0) & (entries[e + 1] == 0.0) & (entries[e + 2] == 0.0) & (entries[e + 3] == 0.0))
        e += 4;
      // The skip can land exactly on n: in a zero row of 8 entries e goes 0, 4, 8, and entries[8]
      // would lie past the row.
      if (e == n) break;
      double x = entries[e];
      if (x == 0.0) continue;
      // Added before the self-return is passed over, so the diagonal counts towards the row's
      // total. A total below 1 is accepted.
      sum += x;
      if (e == j) continue;  // self-returns belong to the node map
      auto at = static_cast<std::size_t>(routes.count++);
      routes.targets.extend(at + 1, at)[at] = e;
    }
    if (sum > 1.0) fail(msg::invalidRouting);
    // Row j's routes are those from rowStart[j] up to, but not including, rowStart[j + 1]; an
    // empty row has equal bounds.
    routes.rowStart[j + 1] = routes.count;
  }
  routes.columnStart.reset(static_cast<std::size_t>(n) + 1);
  routes.sources.reset(static_cast<std::size_t>(routes.count));
  // Each target d is counted in slot d + 1, so that the running sum below turns counts into
  // starts. Routes 0 to 1, 0 to 2 and 1 to 2 among 3 nodes give counts 0, 0, 1, 2 and starts 0, 0,
  // 1, 3.
  for (std::int64_t r = 0; r < routes.count; ++r) ++routes.columnStart[routes.targets.get()[r] + 1];
  for (std::int32_t d = 0; d < n; ++d) routes.columnStart[d + 1] += routes.columnStart[d];
  ScratchArray<std::int64_t> filled(static_cast<std::size_t>(n));
  for (std::int32_t l = 0; l < n; ++l)
    for (std::int64_t r = routes.rowStart[l]; r < routes.rowStart[l + 1]; ++r) {
      std::int32_t d = routes.targets.get()[r];
      // filled[d] counts what column d has received, which leaves columnStart intact. Rows are
      // visited in ascending order, so the sources of each column ascend as well; the three routes
      // above give 0, 0, 1.
      routes.sources[routes.columnStart[d] + filled[d]++] = l;
    }
}

}  // namespace hulvo
