#pragma once
// The installed versions of this package and of the host data-frame package,
// found once per process by the module's initialisation (which runs the
// version probe in the interpreter) and sent as headers by every client.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "version_number/version.hpp"

namespace version_number {

// The names the two values below go out under, on every REST and gRPC
// request that carries them.
inline constexpr char kClientVersionHeader[] = "x-client-version";
inline constexpr char kHostVersionHeader[] = "x-ostrel-version";

struct VersionHeaders {
  version_number::Version client_version;
  version_number::Version host_version;
  std::array<std::uint8_t, 3> python_version{};
  std::string host_version_header;    // value of x-ostrel-version
  std::string client_version_header;  // value of x-client-version, suffix of the user agent
};

// The two header values, host first, then client.
std::array<std::string, 2> version_header_value(const version_number::Version& client,
                                                 const version_number::Version& host);

VersionHeaders make_version_headers(const version_number::Version& client, const version_number::Version& host,
                                    std::array<std::uint8_t, 3> python_version);

// The process-wide cell: null until the first successful probe filled it.
// Filled at most once; a failed probe leaves it empty so a later import
// probes again.
const VersionHeaders* version_headers();
// Returns false (and changes nothing) when the cell is already filled.
bool fill_version_headers(VersionHeaders headers);

// One header of the list below; the value is a view into the VersionHeaders
// it was taken from.
struct VersionHeader {
  std::string_view name;
  std::string_view value;
};

// The headers every REST and gRPC request carries, in the order they are
// set: x-client-version, then x-ostrel-version.
std::array<VersionHeader, 2> request_headers(const VersionHeaders& versions);

// The user agent of every request, REST and gRPC alike: "ostrel-zurud" alone
// without versions (the cell still empty), else followed by "/" and the
// client version.
std::string user_agent(const VersionHeaders* versions);

}  // namespace version_number
