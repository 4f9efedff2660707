// The CONNECT head that the game site's proxy reads by hand, and the certificate it answers with.

#include "shell/gtk/connect_request.hpp"
#include "shell/gtk/site_certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

using namespace zarvo::shell::gtk;

// An empty host selects the refusal check, where only the error text is compared; the port 0 in
// those rows is a filler that the loop does not look at. An accepted row compares host and port
// and leaves its error empty.
struct HeadCase {
    char const* name;
    std::string head;
    std::string host; // empty: refused
    std::uint16_t port;
    std::string error;
};

TEST(ConnectHeadTest, TargetsAndRefusals) {
    // Error texts are compared whole, so rewording one in the parser breaks its rows here. An
    // accepted host comes back in lower case, and an IPv6 address keeps its brackets. Near misses
    // mark the limits: 65536 is one above the largest 16-bit port, a label of 64 letters is one
    // over the longest allowed, and 000443 is refused for its six digits although its value would
    // fit. A target without a colon is reported as a bad port, not as a bad host.
    std::vector<HeadCase> const cases{
        {"site", "CONNECT www.zarvoonline.test:443 HTTP/1.1\r\nHost: x\r\n\r\n",
         "www.zarvoonline.test", 443, ""},
        {"upper case host", "CONNECT WWW.Zarvo.TEST:443 HTTP/1.1\r\n\r\n", "www.zarvo.test", 443,
         ""},
        {"HTTP/1.0", "CONNECT a.test:8443 HTTP/1.0\r\n\r\n", "a.test", 8443, ""},
        {"IPv4", "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n", "127.0.0.1", 9, ""},
        {"IPv6", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "[::1]", 443, ""},
        {"headers unread", "CONNECT a.test:443 HTTP/1.1\r\nCookie: s=1\r\nbroken line\r\n\r\n",
         "a.test", 443, ""},
        {"GET", "GET / HTTP/1.1\r\n\r\n", "", 0, "not a CONNECT request"},
        {"lower-case method", "connect a.test:443 HTTP/1.1\r\n\r\n", "", 0,
         "not a CONNECT request"},
        {"no line end", "CONNECT a.test:443 HTTP/1.1", "", 0, "bad request line"},
        {"no version", "CONNECT a.test:443\r\n\r\n", "", 0, "bad request line"},
        {"HTTP/2", "CONNECT a.test:443 HTTP/2\r\n\r\n", "", 0, "bad request line"},
        {"two spaces", "CONNECT  a.test:443 HTTP/1.1\r\n\r\n", "", 0, "bad request line"},
        {"underscore", "CONNECT a_b.test:443 HTTP/1.1\r\n\r\n", "", 0, "bad host"},
        {"user info", "CONNECT u@a.test:443 HTTP/1.1\r\n\r\n", "", 0, "bad host"},
        {"empty label", "CONNECT a..test:443 HTTP/1.1\r\n\r\n", "", 0, "bad host"},
        {"leading hyphen", "CONNECT -a.test:443 HTTP/1.1\r\n\r\n", "", 0, "bad host"},
        {"label too long", "CONNECT " + std::string(64, 'a') + ".test:443 HTTP/1.1\r\n\r\n", "", 0,
         "bad host"},
        {"bad IPv6", "CONNECT [::g]:443 HTTP/1.1\r\n\r\n", "", 0, "bad host"},
        {"IPv6 without brackets", "CONNECT ::1:443 HTTP/1.1\r\n\r\n", "", 0, "bad host"},
        {"no port", "CONNECT a.test HTTP/1.1\r\n\r\n", "", 0, "bad port"},
        {"empty port", "CONNECT a.test: HTTP/1.1\r\n\r\n", "", 0, "bad port"},
        {"port 0", "CONNECT a.test:0 HTTP/1.1\r\n\r\n", "", 0, "bad port"},
        {"port 65536", "CONNECT a.test:65536 HTTP/1.1\r\n\r\n", "", 0, "bad port"},
        {"port sign", "CONNECT a.test:+443 HTTP/1.1\r\n\r\n", "", 0, "bad port"},
        {"port six digits", "CONNECT a.test:000443 HTTP/1.1\r\n\r\n", "", 0, "bad port"},
    };
    for (auto const& item : cases) {
        auto target = parse_connect_head(item.head);
        // The ASSERT on each side leaves the test at once, so error() is not read from a parsed
        // target and host is not read from a refused one.
        if (item.host.empty()) {
            ASSERT_FALSE(target) << item.name;
            EXPECT_EQ(target.error(), item.error) << item.name;
        } else {
            ASSERT_TRUE(target) << item.name << ": " << target.error();
            EXPECT_EQ(target->host, item.host) << item.name;
            EXPECT_EQ(target->port, item.port) << item.name;
        }
    }
}

TEST(ConnectHeadTest, TheHeadEndsAtItsEmptyLine) {
    // The result counts the bytes up to and including the empty line, and 0 means that more input
    // is needed. The request line is 20 characters, 22 with its line end, so the empty line brings
    // it to 24. The header "A: b" adds 6 more for 30, and the 4 bytes of "rest" stay outside the
    // head.
    EXPECT_EQ(connect_head_end("CONNECT a:1 HTTP/1.1\r\n"), 0u);
    EXPECT_EQ(connect_head_end("CONNECT a:1 HTTP/1.1\r\n\r\n"), 24u);
    EXPECT_EQ(connect_head_end("CONNECT a:1 HTTP/1.1\r\nA: b\r\n\r\nrest"), 30u);
}

TEST(ConnectHeadTest, HostNames) {
    EXPECT_TRUE(valid_host_name("www.zarvoonline.test"));
    EXPECT_TRUE(valid_host_name("a-b.c1"));
    // A label may have 63 characters. Dots only separate labels, so one at either end leaves an
    // empty label and the name is refused.
    EXPECT_TRUE(valid_host_name(std::string(63, 'a')));
    for (std::string const& bad : std::vector<std::string>{"", ".", "a.", ".a", "a b", "a/b", "a:1",
                                                           "a-", std::string(254, 'a')}) {
        EXPECT_FALSE(valid_host_name(bad)) << bad;
    }
}

// unique_ptr calls its deleter for non-null pointers only, so a PEM text that fails to parse
// releases nothing.
struct X509Release {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

TEST(SiteCertificateTest, IsAnEcdsaP256ServerCertificateForTheHostAlone) {
    auto made = make_site_certificate("www.zarvoonline.test");
    ASSERT_TRUE(made) << made.error();
    // The BIO reads straight from the string in made without copying it, so made has to outlive
    // it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(made->certificate_pem.data(),
                        static_cast<int>(made->certificate_pem.size())),
        BIO_free);
    std::unique_ptr<X509, X509Release> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(certificate);
    // X509_check_host answers 1 for a match, 0 for none and a negative number on failure, which is
    // why the other names are tested as "not 1".
    EXPECT_EQ(X509_check_host(certificate.get(), "www.zarvoonline.test", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(certificate.get(), "zarvoonline.test", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(certificate.get(), "other.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_purpose(certificate.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_ca(certificate.get()), 0) << "never a certificate authority";
    // The get0 call lends the key; it belongs to the certificate and must not be freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
    char group[64] = {};
    size_t length = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &length);
    // prime256v1 is the name OpenSSL uses for the curve P-256.
    EXPECT_STREQ(group, "prime256v1");
    // The comparison gives -1 for a time that has passed, 1 for one still to come and 0 on error,
    // so these two lines mean that the validity has begun and has not ended.
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), -1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(certificate.get())), 1);
    EXPECT_NE(made->private_key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(SiteCertificateTest, EachStartMakesANewKey) {
    auto first = make_site_certificate("a.test");
    auto second = make_site_certificate("a.test");
    ASSERT_TRUE(first && second);
    // Both calls get the same host, so a key that was cached per host would show up as equal
    // texts.
    EXPECT_NE(first->private_key_pem, second->private_key_pem);
    EXPECT_NE(first->certificate_pem, second->certificate_pem);
}

} // namespace
