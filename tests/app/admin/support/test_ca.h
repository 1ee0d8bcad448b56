#pragma once
// A throw-away certificate authority for tests: a CA certificate and one
// server certificate for 127.0.0.1 and localhost, made with OpenSSL.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qv::testing {

class TestCa {
public:
    // Creates the CA and the server certificate; writes the CA certificate
    // as PEM to ca_file.
    explicit TestCa(const std::filesystem::path& ca_file);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    X509* server_cert() const { return server_cert_; }
    EVP_PKEY* server_key() const { return server_key_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

private:
    std::filesystem::path ca_file_;
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    EVP_PKEY* server_key_ = nullptr;
    X509* server_cert_ = nullptr;
};

// The process-wide test CA; its file is installed as SSL_CERT_FILE so that
// the client's default trust store accepts the fake server.
TestCa& shared_test_ca();

}  // namespace qv::testing
