#pragma once

// The certificate under which the program answers the game site's https origin: self-signed,
// made afresh at each start, for that one host, with an ECDSA P-256 key (cheap to make and to
// handshake with). The game profile pins exactly this certificate for the host, so it is trusted
// nowhere else and for nothing else. Any thread.

#include <expected>
#include <string>
#include <string_view>

namespace zarvo::shell::gtk {

struct SiteCertificate {
    std::string certificate_pem;
    std::string private_key_pem; // PKCS #8, unencrypted: it never leaves the process
};

// A certificate for `host` (its subject name and its only alternative name), valid from an hour
// ago for 30 days, for TLS server authentication only. Error "shell: certificate: <reason>".
std::expected<SiteCertificate, std::string> make_site_certificate(std::string_view host);

} // namespace zarvo::shell::gtk
