/*
 * Applies a list of key exchange groups to a TLS context, or tries it on a throwaway one through
 * the same function, so both give the same reasons for refusal. The cheap checks of the text come
 * first, and OpenSSL decides last whether it knows the names.
 */
#include "tls/groups.h"

#include <openssl/err.h>

bool setTlsGroups(SSL_CTX* ctx, const std::string& list, std::string* why) {
    if (list.empty()) {
        *why = "no group named";
        return false;
    }
    if (list.size() > TLS_GROUPS_TEXT_MAX) {
        *why = "longer than " + std::to_string(TLS_GROUPS_TEXT_MAX) + " characters";
        return false;
    }
    for (char c : list) {
        // OpenSSL's group names are letters, digits, '-' and '_'; anything
        // else is a typing slip, or text that would be shown back unprinted.
        bool nameCharacter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == ':';
        if (!nameCharacter) {
            *why = "not a list of group names separated by ':'";
            return false;
        }
    }
    // OpenSSL's error queue belongs to the thread; emptying it before and after a failed call
    // keeps old entries from being taken for those of a later TLS operation.
    ERR_clear_error();
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
        ERR_clear_error();
        *why = "names a group this OpenSSL does not know (known are e.g. X25519, X448, P-256, P-384, P-521)";
        return false;
    }
    return true;
}

bool checkTlsGroups(const std::string& list, std::string* why) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        *why = "cannot make a TLS context to try it";
        ERR_clear_error();
        return false;
    }
    // WHY is filled by setTlsGroups; the context is freed whatever the verdict.
    bool usable = setTlsGroups(ctx, list, why);
    SSL_CTX_free(ctx);
    return usable;
}
