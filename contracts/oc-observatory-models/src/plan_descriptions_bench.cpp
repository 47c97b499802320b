// Benchmark program for bench/plan-descriptions.py:
//   plan_descriptions_bench run FILE REPS
// times the typed read of a physical plan's node list and msgpack-cxx's
// generic unpack of the same bytes, best of REPS each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <msgpack.hpp>

#include "oc_observatory_models/observer_inputs.hpp"

namespace m = oc_observatory_models;

namespace {

int run(const char* path, int reps) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  using clock = std::chrono::steady_clock;
  double best_typed = 1e30, best_generic = 1e30;
  std::size_t nodes = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = clock::now();
    auto plan = m::PhysicalNodeDescription::deserialize_list(bytes);
    auto t1 = clock::now();
    if (!plan || !*plan) {
      std::fprintf(stderr, "decode failed: %s\n", plan ? "no plan" : plan.error().message.c_str());
      return 1;
    }
    nodes = (*plan)->size();
    auto t2 = clock::now();
    msgpack::object_handle generic = msgpack::unpack(bytes.data(), bytes.size());
    auto t3 = clock::now();
    if (generic.get().type != msgpack::type::ARRAY || generic.get().via.array.size != nodes) {
      std::fprintf(stderr, "generic unpack disagrees\n");
      return 1;
    }
    best_typed = std::min(best_typed, std::chrono::duration<double>(t1 - t0).count());
    best_generic = std::min(best_generic, std::chrono::duration<double>(t3 - t2).count());
  }
  std::printf("typed_s %.6f\nmsgpack_cxx_s %.6f\nnodes %zu\n", best_typed, best_generic, nodes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: plan_descriptions_bench run FILE REPS\n");
  return 2;
}
