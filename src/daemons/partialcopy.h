#pragma once

#include <cstdio>
#include <string>

// A partial copy of the day's file at PATH still being written: the file as
// it stands, closed in memory with the continuation rules
// (closingTextAfterPlan), so that the copy is one JSON document while the
// file is not touched; gzip with the partial copy's comment
// (QLF_PARTIAL_COPY_COMMENT) in its header. It is made in a temporary file
// beside the log, removed at once: the returned stream, the copy's only
// name, reads it and the caller closes it. *dayFileBytes: the bytes of the
// log it holds. nullptr with *why (the line to report; empty when the
// library gave no reason) when it cannot be made.
FILE* makePartialCopy(const char* path, long long* dayFileBytes, std::string* why);
