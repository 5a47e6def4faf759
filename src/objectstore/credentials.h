#pragma once

// The conventional credentials file, taken apart.

#include <string>

#include "s3.h"

// Lines "[section]" and "name = value"; '#' and ';' begin comment lines. The
// "[default]" section is used, or the only section when there is one. False
// with *error (naming what is missing, never a value) otherwise.
bool parseCredentialsText(const std::string& text, S3Credentials* credentials, std::string* error);
