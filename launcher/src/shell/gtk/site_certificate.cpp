#include "shell/gtk/site_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace zarvo::shell::gtk {

namespace {

template <auto Release> struct OpenSslRelease {
    template <typename T> void operator()(T* object) const { Release(object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslRelease<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslRelease<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslRelease<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslRelease<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslRelease<BN_free>>;

std::unexpected<std::string> failure(std::string_view step) {
    std::string text = "shell: certificate: " + std::string(step);
    if (unsigned long const code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    return std::unexpected(std::move(text));
}

bool add_extension(X509* certificate, int nid, std::string const& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

std::string alternative_name(std::string_view host) {
    std::string const copy(host);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, copy.c_str(), bytes) == 1) {
        return "IP:" + copy;
    }
    return "DNS:" + copy;
}

std::expected<std::string, std::string> pem_text(BIO* bio) {
    char* data = nullptr;
    long const size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr) {
        return failure("empty PEM");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::expected<SiteCertificate, std::string> make_site_certificate(std::string_view host) {
    if (host.empty() || host.size() > 64) {
        return std::unexpected("shell: certificate: bad host");
    }
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return failure("key");
    }
    CertificatePtr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
        return failure("new");
    }
    // A random serial number, so no two starts share one.
    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
        return failure("serial");
    }
    serial_bytes[0] &= 0x7f; // positive
    BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!serial ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
        return failure("serial");
    }
    constexpr long hour = 3600;
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -hour) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30 * 24 * hour) == nullptr) {
        return failure("validity");
    }
    std::string const name(host);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<unsigned char const*>(name.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(certificate.get(), subject) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1) {
        return failure("name");
    }
    if (!add_extension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(certificate.get(), NID_subject_alt_name, alternative_name(host))) {
        return failure("extensions");
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        return failure("sign");
    }

    BioPtr certificate_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!certificate_bio || !key_bio ||
        PEM_write_bio_X509(certificate_bio.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return failure("PEM");
    }
    auto certificate_pem = pem_text(certificate_bio.get());
    if (!certificate_pem) {
        return std::unexpected(certificate_pem.error());
    }
    auto key_pem = pem_text(key_bio.get());
    if (!key_pem) {
        return std::unexpected(key_pem.error());
    }
    return SiteCertificate{std::move(*certificate_pem), std::move(*key_pem)};
}

} // namespace zarvo::shell::gtk
