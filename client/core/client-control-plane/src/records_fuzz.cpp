// Every answer reader of the control-plane client over arbitrary bytes: each
// must give a record or an error, never crash or run away.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client_core/client_control_plane/records.hpp"

using namespace client_core::client_control_plane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: (void)json_reader::decode(text, read_workspace_setup_url); break;
    case 1: (void)json_reader::decode(text, read_workspace_aws_stack); break;
    case 2: (void)json_reader::decode(text, read_workspace_aws_connection); break;
    case 3: (void)json_reader::decode(text, read_compute_cluster_public_info); break;
    case 4: (void)json_reader::decode(text, read_workspace_api_token_list); break;
    case 5: (void)json_reader::decode(text, read_workspace_api_token); break;
    default: (void)json_reader::decode(text, read_cluster_defaults_answer); break;
  }
  return 0;
}
