// Feeds the same bytes to every message decoder; a decoder may refuse the
// input but must not crash, and whatever it accepts must re-encode to bytes
// it accepts again and encodes to the very same bytes (bytes, not values:
// a NaN double never equals itself).
#include <cstdint>
#include <cstdlib>

#include "protos_client_compute/messages.hpp"
#include "protos_client_control/messages.hpp"
#include "protos_common/flight.hpp"
#include "protos_common/messages.hpp"

namespace {

template <class M>
void check(const protos_common::Bytes& in) {
  auto m = M::decode(in);
  if (!m) {
    (void)m.error().text();
    return;
  }
  const std::string again = m->encode_to_string();
  if (again.size() != m->encoded_len()) std::abort();
  auto back = M::decode(std::string_view(again));
  if (!back || back->encode_to_string() != again) std::abort();
}

template <class... M>
void check_all(const protos_common::Bytes& in) {
  (check<M>(in), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = protos_common::Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));
  namespace pc = protos_common;
  namespace pcomp = protos_client_compute;
  namespace pctrl = protos_client_control;
  check_all<pc::QueryId, pc::QueryIdRequest, pc::ComputeId, pc::SubmitQueryResponse, pc::QuerySettings,
            pc::QueryMetadata, pc::QueryResult, pcomp::SubmitQueryRequest, pcomp::GetQueryStatusResponse,
            pcomp::GetQueryPlansRequest, pcomp::GetQueryPlansResponse, pcomp::GetQueryResultResponse,
            pcomp::CancelQueryResponse, pcomp::DeleteQueryResultResponse, pcomp::GetComputeVersionsRequest,
            pcomp::GetComputeVersionsResponse, pctrl::SubmitQueryRequest, pctrl::GetQueryResultResponse,
            pc::flight::FlightDescriptor, pc::flight::PollInfo, pc::flight::FlightInfo, pc::flight::FlightEndpoint,
            pc::flight::Ticket, pc::flight::FlightData>(in);
  return 0;
}
