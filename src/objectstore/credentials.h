#pragma once

// The credentials of an S3 store: from the conventional credentials file,
// taken apart, or from the environment.

#include <string>

struct S3Credentials {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // temporary credentials only
};

// The credentials from FILE when it is given (the conventional credentials
// file: a "[default]" section, or its only section, with aws_access_key_id,
// aws_secret_access_key and maybe aws_session_token; the file must not be
// readable or writable by group or others), else from the environment's
// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN. False with
// *error set (which never holds the secret).
bool loadS3Credentials(const std::string& file, S3Credentials* credentials, std::string* error);

// Lines "[section]" and "name = value"; '#' and ';' begin comment lines. The
// "[default]" section is used, or the only section when there is one. False
// with *error (naming what is missing, never a value) otherwise.
bool parseCredentialsText(const std::string& text, S3Credentials* credentials, std::string* error);
