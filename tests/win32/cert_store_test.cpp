// On Windows the administration client trusts the certificate authorities of
// the machine's ROOT certificate store (where a company deploys its roots):
// the statically linked TLS library brings none of its own.
//
// Wine builds its ROOT store from the host's certificate bundle when a process
// first opens it and takes no additions through the API. The Windows test run
// therefore gives this test a private copy of that bundle (QV_TEST_ROOT_BUNDLE,
// mounted over the host's for this process only), and the test adds its CA
// there before anything opens the store. Elsewhere the CA goes into the local
// machine's ROOT store through the API and is removed afterwards.
#include "app/admin/support/fake_admin_server.h"  // brings winsock2.h before windows.h

#include <windows.h>
#include <wincrypt.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/admin/client.h"
#include "app/admin/support/test_ca.h"

namespace qv::app {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string der_of(const std::filesystem::path& pem) {
    FILE* f = std::fopen(pem.string().c_str(), "rb");
    if (!f) throw std::runtime_error("cannot read " + pem.string());
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) throw std::runtime_error("no PEM certificate in " + pem.string());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) throw std::runtime_error("cannot encode " + pem.string());
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

bool root_store_holds(const std::string& der) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return false;
    bool found = false;
    PCCERT_CONTEXT c = nullptr;
    while (!found && (c = CertEnumCertificatesInStore(store, c)) != nullptr)
        found = der == std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    if (c) CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
    return found;
}

// The CA in the local machine's ROOT store through the API, for the lifetime
// of the object.
class MachineRoot {
public:
    explicit MachineRoot(const std::string& der) {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (store_ &&
            !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                              &context_))
            context_ = nullptr;
    }
    ~MachineRoot() {
        if (context_) CertDeleteCertificateFromStore(context_);  // frees the context
        if (store_) CertCloseStore(store_, 0);
    }
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT context_ = nullptr;
};

HttpRequest current_profile_request(const std::string& host, int port) {
    HttpRequest request;
    request.method = "GET";
    request.scheme = "https";
    request.host = host;
    request.port = port;
    request.target = "/api/profile/current";
    request.timeout = 10.0;
    return request;
}

TEST(Win32CertStore, TrustsTheAuthoritiesOfTheRootStoreAndNoOthers) {
    _putenv("SSL_CERT_FILE=");  // no file of roots: only the store counts
    const qv::testing::TestCa& ca = qv::testing::shared_test_ca();
    const std::string der = der_of(ca.ca_file());

    std::unique_ptr<MachineRoot> machine_root;
    if (const char* bundle = std::getenv("QV_TEST_ROOT_BUNDLE"); bundle && *bundle) {
        std::ofstream(bundle, std::ios::binary | std::ios::app) << "\n" << read_file(ca.ca_file());
    } else {
        machine_root = std::make_unique<MachineRoot>(der);
    }
    if (!root_store_holds(der)) GTEST_SKIP() << "the test CA could not be placed in this system's ROOT store";

    qv::testing::FakeAdminServer server;
    const auto transport = make_https_transport();
    const HttpResponse answer = transport->send(current_profile_request("127.0.0.1", server.port()));
    EXPECT_EQ(answer.status, 401) << answer.body;  // through TLS: the server judged the (missing) device headers
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/profile/current");

    // The host name is still checked against the certificate.
    EXPECT_THROW(transport->send(current_profile_request("127.1", server.port())), TransportError);
    EXPECT_EQ(server.requests().size(), 1u);

    // A server whose authority is not in the store is refused.
    qv::testing::TestCa stranger(ca.ca_file().parent_path() / "stranger" / "ca.pem");
    httplib::SSLServer other(stranger.server_cert(), stranger.server_key());
    int hits = 0;
    other.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("{}", "application/json");
    });
    const int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { other.listen_after_bind(); });
    while (!other.is_running()) std::this_thread::yield();
    try {
        transport->send(current_profile_request("127.0.0.1", port));
        ADD_FAILURE() << "a server of an unknown authority was trusted";
    } catch (const TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("not trusted"), std::string::npos) << e.what();
    }
    other.stop();
    serving.join();
    EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace qv::app
