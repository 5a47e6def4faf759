#include "collector/servertls.h"

#include <openssl/err.h>

#include "collector/clientrevocation.h"

std::string tlsErrors() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "connection closed" : text;
}

SSL_CTX* makeServerContext(const std::string& certFile, const std::string& keyFile, CheckedResumption& resumption,
                           const std::string& groups) {
    if (!resumption.usable()) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new_ex(resumption.libraryContext(), nullptr, TLS_server_method());
    if (!ctx) return nullptr;
    std::string why;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || !setTlsGroups(ctx, groups, &why) ||
        !resumption.enable(ctx, "quarl-collector") ||
        SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Senders write the data in records of 1 KiB: the library takes what
    // the socket holds in one read instead of a read for each record.
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
}

bool requireClientCertificates(SSL_CTX* ctx, const std::string& caFile, bool checkRevocation) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str());
    if (!names || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
        return false;
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, recordClientRefusal);
    // Each connection gets the store with the lists in force; the flag here
    // too, so that no handshake can be verified without them.
    if (checkRevocation) X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_CRL_CHECK);
    return true;
}
