#include "app/admin/support/test_ca.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qv::testing {

namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) throw std::runtime_error("test key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 2);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvale tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (!issuer) {
        add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, cert, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()))
        throw std::runtime_error("test certificate signing failed");
    return cert;
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& ca_file) : ca_file_(ca_file) {
    ca_key_ = new_key();
    ca_cert_ = new_cert(ca_key_, "Quorvale test CA", 1, nullptr, nullptr);
    server_key_ = new_key();
    server_cert_ = new_cert(server_key_, "127.0.0.1", 2, ca_cert_, ca_key_);
    std::filesystem::create_directories(ca_file_.parent_path());
    FILE* f = std::fopen(ca_file_.string().c_str(), "wb");
    if (!f || !PEM_write_X509(f, ca_cert_)) throw std::runtime_error("cannot write the test CA file");
    std::fclose(f);
}

TestCa::~TestCa() {
    X509_free(server_cert_);
    EVP_PKEY_free(server_key_);
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
}

TestCa& shared_test_ca() {
    static TestCa* ca = [] {
#ifdef _WIN32
        // Windows trusts the certificate store, not SSL_CERT_FILE: a test that
        // needs the CA trusted adds it there itself.
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("qv-test-ca-" + std::to_string(_getpid()));
        auto* made = new TestCa(dir / "ca.pem");
#else
        char tmpl[] = "/tmp/qv-test-ca-XXXXXX";
        char* dir = mkdtemp(tmpl);
        if (!dir) throw std::runtime_error("cannot create the test CA folder");
        auto* made = new TestCa(std::filesystem::path(dir) / "ca.pem");
        setenv("SSL_CERT_FILE", made->ca_file().c_str(), 1);
#endif
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(shared_test_ca().ca_file().parent_path(), ec);
        });
        return made;
    }();
    return *ca;
}

}  // namespace qv::testing
