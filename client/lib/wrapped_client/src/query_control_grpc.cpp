// Queries submitted over the control plane's gRPC service.

#include "ostrel_zurud/wrapped_client/frame.hpp"

namespace ostrel_zurud::wrapped_client {
namespace {

PyMethodDef kMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::MethodBlock& query_control_grpc_block() {
  static py::MethodBlock block{kMethods};
  return block;
}

}  // namespace ostrel_zurud::wrapped_client
