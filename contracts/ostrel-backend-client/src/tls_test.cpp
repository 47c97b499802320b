/*
 * Checks how the CA settings are taken from the environment and how their files become one PEM
 * text. The first test changes the process's environment and clears it afterwards; the second
 * works on files in a directory of its own and passes the locations directly.
 */
#include "ostrel_backend_client/tls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace ostrel_backend_client::tls {
namespace {

TEST(CaLocations, FollowTheTwoVariables) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(ca_locations_from_env().system_default());
  // A variable that is set but empty counts as unset.
  setenv("SSL_CERT_FILE", "", 1);
  EXPECT_TRUE(ca_locations_from_env().system_default());
  setenv("SSL_CERT_FILE", "/x/ca.pem", 1);
  setenv("SSL_CERT_DIR", "/x/certs", 1);
  auto ca = ca_locations_from_env();
  EXPECT_EQ(ca.file, std::optional<std::string>("/x/ca.pem"));
  EXPECT_EQ(ca.dir, std::optional<std::string>("/x/certs"));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(CaLocations, PemTextOfFileAndDirectory) {
  const auto dir = std::filesystem::temp_directory_path() / ("oz-tls-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "certs");
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; };
  const std::string a = "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n";
  const std::string b = "-----BEGIN CERTIFICATE-----\nBBB\n-----END CERTIFICATE-----";
  write(dir / "bundle.pem", a);
  write(dir / "certs" / "2.0", a);
  write(dir / "certs" / "1.0", b);
  write(dir / "certs" / "README", "not a certificate");

  EXPECT_EQ(*read_ca_pem({}), std::nullopt);
  EXPECT_EQ(**read_ca_pem({(dir / "bundle.pem").string(), std::nullopt}), a);
  // 1.0 sorts before 2.0, so b comes first and gets the newline it lacks; README has no BEGIN line
  // and is left out.
  EXPECT_EQ(**read_ca_pem({std::nullopt, (dir / "certs").string()}), b + "\n" + a);
  EXPECT_EQ(**read_ca_pem({(dir / "bundle.pem").string(), (dir / "certs").string()}), a + b + "\n" + a);
  auto missing = read_ca_pem({(dir / "none.pem").string(), std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("none.pem"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel_backend_client::tls
