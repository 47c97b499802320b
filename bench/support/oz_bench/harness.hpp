#pragma once
// What the benchmark programs share: `PROGRAM run FILE REPS` reads FILE and
// times a typed read of its bytes against msgpack-cxx's generic unpack of the
// same bytes into its object tree, alternating the two, best of REPS each, and
// prints "key value" lines for the bench/ script that started it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>

#include <msgpack.hpp>

namespace oz_bench {

inline std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `read(bytes)` is timed; `count(result)` gives the number of nodes read, or
// none when the read failed, and the generic tree must be an array of as many
// elements. Both results are destroyed outside the timed parts. Prints ours_s,
// ref_s and nodes; false when a read failed or the two disagree.
template <class Read, class Count>
bool time_against_generic_unpack(const std::string& bytes, int reps, Read&& read, Count&& count) {
  using Result = std::invoke_result_t<Read&, const std::string&>;
  double best_ours = 1e30, best_ref = 1e30;
  std::size_t nodes = 0;
  for (int i = 0; i < reps; ++i) {
    std::optional<Result> ours;
    best_ours = std::min(best_ours, seconds([&] { ours.emplace(read(bytes)); }));
    const std::optional<std::size_t> n = count(*ours);
    if (!n) {
      std::fprintf(stderr, "the typed read failed\n");
      return false;
    }
    nodes = *n;
    msgpack::object_handle generic;
    best_ref = std::min(best_ref, seconds([&] { generic = msgpack::unpack(bytes.data(), bytes.size()); }));
    if (generic.get().type != msgpack::type::ARRAY || generic.get().via.array.size != nodes) {
      std::fprintf(stderr, "the generic unpack disagrees\n");
      return false;
    }
  }
  std::printf("ours_s %.6f\nref_s %.6f\nnodes %zu\n", best_ours, best_ref, nodes);
  return true;
}

// The program's main: `NAME run FILE REPS`.
template <class Read, class Count>
int main(int argc, char** argv, const char* name, Read&& read, Count&& count) {
  if (argc != 4 || std::string(argv[1]) != "run") {
    std::fprintf(stderr, "usage: %s run FILE REPS\n", name);
    return 2;
  }
  return time_against_generic_unpack(read_file(argv[2]), std::atoi(argv[3]), read, count) ? 0 : 1;
}

}  // namespace oz_bench
