#pragma once

// The texts an S3 store answers with, taken apart: a page of a listing and
// an error document.

#include <string>
#include <vector>

#include "objectstore/s3.h"

struct S3ListPage {
    std::vector<S3Object> objects;
    bool truncated = false;
    std::string nextContinuationToken;
};

// A ListObjectsV2 result document. False when it is not one.
bool parseListPage(const std::string& xml, S3ListPage* page);

// "HTTP 403 SignatureDoesNotMatch: message" from an error answer's status
// and body; the store's texts made printable and cut to a line's length.
std::string describeErrorAnswer(long status, const std::string& body);

// The text of the first <TAG>...</TAG> in XML, entities decoded; empty when
// absent.
std::string xmlElementText(const std::string& xml, const std::string& tag);
