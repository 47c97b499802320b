#include "version_number/headers.hpp"

#include <atomic>

namespace version_number {
namespace {
// process life: the version headers
// Nothing at fork or exit: filled once, as the module is imported, and read
// as it was filled; the record lives until the process ends.
std::atomic<const VersionHeaders*> g_cell{nullptr};
}  // namespace

std::array<std::string, 2> version_header_value(const version_number::Version& client,
                                                 const version_number::Version& host) {
  // Digits, full stops and the letters of the tag only: always a valid header value.
  return {host.to_string(), client.to_string()};
}

VersionHeaders make_version_headers(const version_number::Version& client, const version_number::Version& host,
                                    std::array<std::uint8_t, 3> python_version) {
  auto values = version_header_value(client, host);
  return VersionHeaders{client, host, python_version, std::move(values[0]), std::move(values[1])};
}

const VersionHeaders* version_headers() { return g_cell.load(std::memory_order_acquire); }

bool fill_version_headers(VersionHeaders headers) {
  if (g_cell.load()) return false;
  auto* made = new VersionHeaders(std::move(headers));  // lives until exit
  const VersionHeaders* none = nullptr;
  if (g_cell.compare_exchange_strong(none, made, std::memory_order_acq_rel)) return true;
  delete made;  // another fill came first
  return false;
}

std::array<VersionHeader, 2> request_headers(const VersionHeaders& versions) {
  return {VersionHeader{kClientVersionHeader, versions.client_version_header},
          VersionHeader{kHostVersionHeader, versions.host_version_header}};
}

std::string user_agent(const VersionHeaders* versions) {
  std::string out = "ostrel-zurud";
  if (versions) out += "/" + versions->client_version_header;
  return out;
}

}  // namespace version_number
