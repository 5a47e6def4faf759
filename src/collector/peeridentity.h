#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// The machine names a client certificate speaks for: every DNS
// subjectAltName it holds, or, only when it holds none, its (last) common
// name. IP addresses and other kinds of alternative names are ignored, and
// no wildcard is interpreted: "*.example" names a machine of that exact name,
// which no upload name can have.
std::vector<std::string> certificateIdentities(X509* certificate);

// True when MACHINE (the first component of an upload name) is exactly, byte
// for byte and case included, one of the certificate's identities: a machine
// writes beneath its own directory only.
bool certificateSpeaksFor(X509* certificate, const std::string& machine);

// The SHA-256 digest of the certificate in lower-case hex: the machine a
// connection's serving slot is counted against. Empty without a certificate.
std::string certificateFingerprint(X509* certificate);
