// Benchmark program for bench/observer-plan.py:
//   observer_plan_bench run FILE REPS
// times what on_query_planned does with the physical plan on the host's
// thread (the node-kind map) against msgpack-cxx's generic unpack of the same
// bytes, alternating the two, best of REPS each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <msgpack.hpp>

#include "ostrel_zurud/telemetry/metrics.hpp"

namespace {

int run(const char* path, int reps) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  using clock = std::chrono::steady_clock;
  double best_ours = 1e30, best_ref = 1e30;
  std::size_t nodes = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = clock::now();
    auto kinds = ostrel_zurud::zurud_export::plan_node_kinds_of(bytes);
    auto t1 = clock::now();
    if (!kinds) {
      std::fprintf(stderr, "the plan did not read\n");
      return 1;
    }
    nodes = kinds->size();
    auto t2 = clock::now();
    msgpack::object_handle generic = msgpack::unpack(bytes.data(), bytes.size());
    auto t3 = clock::now();
    if (generic.get().type != msgpack::type::ARRAY) {
      std::fprintf(stderr, "generic unpack disagrees\n");
      return 1;
    }
    best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());
    best_ref = std::min(best_ref, std::chrono::duration<double>(t3 - t2).count());
  }
  std::printf("ours_s %.6f\nref_s %.6f\nnodes %zu\n", best_ours, best_ref, nodes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: observer_plan_bench run FILE REPS\n");
  return 2;
}
