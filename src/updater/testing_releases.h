// Test support for the updater: one https test server (CA made by the openssl
// CLI, trusted through SSL_CERT_FILE) serving a directory of published
// releases, and a helper to publish one. Include from *_test.cpp only.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing_support.h"
#include "httpclient/testing_server.h"
#include "updater/updater.h"

namespace updater::testing {

inline std::string sha256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

class UpdateServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir("zv-upd");
    www_ = tmp_->path() / "www";
    std::filesystem::create_directories(www_);
    ca_ = new httpclient::testing::TestCA(httpclient::testing::TestCA::Make(tmp_->path()));
    log_ = tmp_->path() / "requests.log";
    server_ = new httpclient::testing::TestServer({www_, ca_, log_});
    plain_ = new httpclient::testing::TestServer({www_, nullptr, {}});
    ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete server_;
    delete ca_;
    delete tmp_;
  }

  // Writes www/<path>; returns its https address.
  static std::string put(const std::string& path, std::string_view data) {
    const auto p = www_ / path;
    std::filesystem::create_directories(p.parent_path());
    base::testing::writeFile(p, data);
    return server_->base() + "/" + path;
  }
  static std::string url(const std::string& path) { return server_->base() + path; }
  static std::string requests() { return base::testing::readFile(log_); }

  inline static base::testing::TempDir* tmp_ = nullptr;
  inline static std::filesystem::path www_;
  inline static httpclient::testing::TestCA* ca_ = nullptr;
  inline static std::filesystem::path log_;
  inline static httpclient::testing::TestServer* server_ = nullptr;
  inline static httpclient::testing::TestServer* plain_ = nullptr;
};

}  // namespace updater::testing
