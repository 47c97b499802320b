/*
 * Finds the certificate authorities for TLS and reads them into one PEM text. Two environment
 * variables become a CaLocations, from which the text is built, the file's part first and the
 * directory's after it. With neither set the result is an empty optional, which is not the same as
 * an empty text.
 */
#include "ostrel_backend_client/tls.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "contract_utils/try.hpp"
#include "log_env/env.hpp"

namespace ostrel_backend_client::tls {

namespace {
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;  // far above any real bundle
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return tl::unexpected("cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxFileBytes) return tl::unexpected(path.string() + " is too large for a certificate bundle");
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot open " + path.string());
  std::ostringstream out;
  // An empty file inserts nothing and yields an empty text, not an error.
  out << in.rdbuf();
  return out.str();
}
}  // namespace

CaLocations ca_locations_from_env() {
  CaLocations out;
  auto file = log_env::env::var("SSL_CERT_FILE");
  auto dir = log_env::env::var("SSL_CERT_DIR");
  if (file && !file->empty()) out.file = std::move(*file);
  if (dir && !dir->empty()) out.dir = std::move(*dir);
  return out;
}

tl::expected<std::optional<std::string>, std::string> read_ca_pem(const CaLocations& ca) {
  if (ca.system_default()) return std::optional<std::string>();
  std::string pem;
  if (ca.file) {
    // A named file that cannot be read ends the call with its error, whereas such a file in the
    // directory is passed over.
    pem = OZ_TRY(read_file(*ca.file));
  }
  if (ca.dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(*ca.dir, ec))
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes the text repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto text = read_file(f);
      if (!text || text->find(kBegin) == std::string::npos) continue;
      // Keeps the next BEGIN line from joining an END line that lacks its newline.
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
      pem += *text;
    }
  }
  return std::optional<std::string>(std::move(pem));
}

}  // namespace ostrel_backend_client::tls
