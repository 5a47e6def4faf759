/*
 * Reads from a certificate the names it may act under and a digest that tells it apart. DNS
 * alternative names come first, the common name is the fallback, and the check of a machine name
 * searches that same list, so both follow one rule. A null certificate yields no names, no match
 * and an empty fingerprint.
 */
#include "collector/peeridentity.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace {

std::string asn1Text(const ASN1_STRING* text) {
    // The length comes from the ASN.1 string, not from a terminating NUL: a name with a NUL inside
    // keeps it and cannot compare equal to its shorter beginning.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
}

std::vector<std::string> dnsAlternativeNames(X509* certificate) {
    std::vector<std::string> names;
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!alternatives) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
        if (name->type == GEN_DNS) names.push_back(asn1Text(name->d.dNSName));
    }
    // The decoded list is owned here; its names were copied out above.
    GENERAL_NAMES_free(alternatives);
    return names;
}

// The last common name of the subject, as UTF-8; empty when there is none.
std::string commonName(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    int last = -1;
    // Each search resumes after the index passed in, -1 meaning from the start, so the loop ends
    // with the final common name.
    for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) last = at;
    if (last < 0) return "";
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    if (length < 0) return "";
    std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

}  // namespace

std::vector<std::string> certificateIdentities(X509* certificate) {
    if (!certificate) return {};
    std::vector<std::string> names = dnsAlternativeNames(certificate);
    if (!names.empty()) return names;
    std::string name = commonName(certificate);
    if (name.empty()) return {};
    return {name};
}

bool certificateSpeaksFor(X509* certificate, const std::string& machine) {
    std::vector<std::string> names = certificateIdentities(certificate);
    return std::find(names.begin(), names.end(), machine) != names.end();
}

std::string certificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 give 64
        // characters.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}
