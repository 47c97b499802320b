#pragma once
// The base of the fixtures that test against the local service. A suite
// starts the service with the fakes it needs from its SetUpTestSuite (or,
// where a fake keeps state that a reset does not clear, from SetUp); every
// test then begins on a reset service whose CA is the only trusted one.
// Without the service the tests skip (see LocalService::start).

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "oz_test/local_service.hpp"

namespace oz_test {

class PeerTest : public ::testing::Test {
 protected:
  static void start_service(const std::string& fakes) {
    stop_service();
    service_ = LocalService::start(fakes).release();
  }
  static void stop_service() {
    delete service_;
    service_ = nullptr;
  }
  static void TearDownTestSuite() { stop_service(); }

  // A fixture that adds its own set-up calls this first and returns when
  // IsSkipped().
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "OZ_PEER_PYTHON is not set: the local service is not available";
    service_->reset();
    ::setenv("SSL_CERT_FILE", service_->ca().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static inline LocalService* service_ = nullptr;
};

}  // namespace oz_test
