// Benchmark program for bench/plan-decode.py:
//   plan_decode_bench write FILE MIN_BYTES   synthetic stage graph, every node kind
//   plan_decode_bench run FILE REPS          typed decode, plan text and DOT timings
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "msgpack_reader/pack.hpp"
#include "oc_observatory_models/stages_dot.hpp"
#include "oc_observatory_models/stages_fmt.hpp"
#include "test_fixtures.hpp"

namespace m = oc_observatory_models;
using m::testing::oj;

namespace {

std::string stage_bytes(std::uint32_t number) {
  oj nodes = oj::array();
  oj edges = oj::array();
  for (std::size_t k = 0; k < m::kIrKindCount; ++k) {
    nodes.push_back(m::testing::node(k, m::ir_kind_names()[k], m::testing::kind_properties(k)));
    if (k + 1 < m::kIrKindCount) edges.push_back(oj::array({k, k + 1}));
  }
  oj stage = {{"stage_number", number}, {"title", "stage " + std::to_string(number)},
              {"data", {{"title", "plan"}, {"num_roots", 1}, {"nodes", nodes}, {"edges", edges}}},
              {"properties", oj::object()}, {"explain_ir", nullptr}};
  return m::testing::mp(stage);
}

int write(const char* path, std::size_t min_bytes) {
  std::string body;
  std::uint32_t n = 0;
  while (body.size() < min_bytes) body += stage_bytes(n++);
  msgpack_reader::Pack p;
  p.map(4).str("title").str("synthetic").str("num_roots").uint(1).str("nodes").array32(n).raw(body);
  p.str("edges").array32(n > 0 ? n - 1 : 0);
  for (std::uint32_t i = 0; i + 1 < n; ++i)
    p.map(2).str("source").map(2).str("stage").uint(i).str("node").uint(0).str("target").map(2).str("stage").uint(i + 1)
        .str("node").uint(35);
  std::ofstream(path, std::ios::binary) << p.bytes();
  std::printf("%zu\n", p.size());
  return 0;
}

int run(const char* path, int reps) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  using clock = std::chrono::steady_clock;
  double best_decode = 1e30, best_text = 1e30, best_dot = 1e30;
  std::size_t text_size = 0, dot_size = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = clock::now();
    auto g = m::StageGraphVisualizationData::deserialize(bytes);
    auto t1 = clock::now();
    if (!g) {
      std::fprintf(stderr, "decode failed: %s\n", g.error().message.c_str());
      return 1;
    }
    std::string text;
    m::fmt::StringSink out(text);
    (void)m::stages::fmt::write_stages_text(m::stages::fmt::stage_order(*g), out);
    auto t2 = clock::now();
    std::string dot;
    m::fmt::StringSink dout(dot);
    (void)m::stages::dot::write_stage_graph_dot(*g, dout);
    auto t3 = clock::now();
    best_decode = std::min(best_decode, std::chrono::duration<double>(t1 - t0).count());
    best_text = std::min(best_text, std::chrono::duration<double>(t2 - t1).count());
    best_dot = std::min(best_dot, std::chrono::duration<double>(t3 - t2).count());
    text_size = text.size();
    dot_size = dot.size();
  }
  std::printf("decode_s %.6f\ntext_s %.6f\ntext_bytes %zu\ndot_s %.6f\ndot_bytes %zu\n", best_decode, best_text, text_size,
              best_dot, dot_size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "write") return write(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 4 && std::string(argv[1]) == "run") return run(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: plan_decode_bench write FILE MIN_BYTES | run FILE REPS\n");
  return 2;
}
